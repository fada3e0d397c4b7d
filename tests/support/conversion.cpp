#include "support/conversion.h"

namespace upcase_test {

// Written apart from the server's code on purpose: the test must not share a mistake.
std::string upcased(std::string_view data) {
    std::string out(data);
    for (char &c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 'a' && b <= 'z') c = static_cast<char>(b - ('a' - 'A'));
    }
    return out;
}

}  // namespace upcase_test

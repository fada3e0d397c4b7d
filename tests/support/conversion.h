// The reply the server owes for what a client sends.
#pragma once

#include <string>
#include <string_view>

namespace upcase_test {

// data with a-z changed to A-Z and every other byte, 128-255 included, unchanged.
std::string upcased(std::string_view data);

}  // namespace upcase_test

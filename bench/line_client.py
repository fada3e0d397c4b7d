"""The line client a user might write in Python: sends standard input to
"serv.socket" line by line and prints each whole reply before the next line."""
import os
import socket
import stat
import sys

SERVER_PATH = "serv.socket"
CLIENT_PATH = "clie.socket"


def remove_stale_socket(path):
    """Removes path only if it is a socket left by an earlier run."""
    try:
        if stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)
    except FileNotFoundError:
        pass


def relay_reply(sock, out, length):
    """Copies the reply to a line of length bytes to out; fails if it is cut short."""
    while length > 0:
        reply = sock.recv(length)
        if not reply:
            sys.exit("read error: the server closed before the reply was complete")
        out.write(reply)
        length -= len(reply)
    out.flush()


def main():
    out = sys.stdout.buffer
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        remove_stale_socket(CLIENT_PATH)
        sock.bind(CLIENT_PATH)
        sock.connect(SERVER_PATH)
        for line in sys.stdin.buffer:
            sock.sendall(line)
            relay_reply(sock, out, len(line))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The server a user might write in Python: one client at a time on "serv.socket",
each chunk answered with its upper-case form (bytes.upper changes only a-z)."""
import os
import socket
import stat
import sys

PATH = "serv.socket"
BUFFER_SIZE = 4096


def remove_stale_socket(path):
    """Removes path only if it is a socket left by an earlier run."""
    try:
        if stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)
    except FileNotFoundError:
        pass


def serve(conn):
    """Answers conn chunk by chunk until the client closes."""
    while chunk := conn.recv(BUFFER_SIZE):
        conn.sendall(chunk.upper())


def main():
    remove_stale_socket(PATH)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(PATH)
        listener.listen(20)
        print("Accept ...", flush=True)
        while True:
            conn, name = listener.accept()
            print(f"client bind filename {name}", flush=True)
            with conn:
                try:
                    serve(conn)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # that client is gone; the next one may come


if __name__ == "__main__":
    sys.exit(main())

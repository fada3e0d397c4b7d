"""A stand-in variant's server for the benchmark's own tests: one client at a time on
"serv.socket", each chunk answered with its upper-case form, each read logged with the
time. With --busy SECONDS it also leaves work behind: whenever it has answered and no
child of its own is busy, it forks one that spins for SECONDS of CPU time, then logs
when it began and ended.

  standin_server.py LOG [--busy SECONDS]

LOG gets lines "read NS", "fork NS" and "busy NS NS", NS the monotonic clock in
nanoseconds."""
import argparse
import os
import socket
import sys
import time

PATH = "serv.socket"
BACKLOG = 30  # beyond the waiting row's clients


def log(path, line):
    """Appends one line to path, whole, whoever else writes there."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, f"{line}\n".encode())
    finally:
        os.close(fd)


def spin(path, seconds, parent):
    """In the forked child: spins until it has had seconds of CPU, or its parent is
    gone, then logs its span and ends without the parent's clean-up."""
    os.closerange(3, 1024)  # no connection of the parent's stays open in here
    began = time.monotonic_ns()
    while time.process_time() < seconds and os.getppid() == parent:
        pass
    log(path, f"busy {began} {time.monotonic_ns()}")
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--busy", type=float)
    args = parser.parse_args()
    logfile, busy_child = os.path.abspath(args.log), None
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(PATH)
        listener.listen(BACKLOG)
        print("Accept ...", flush=True)
        while True:
            conn, _ = listener.accept()
            with conn:
                while chunk := conn.recv(4096):
                    log(logfile, f"read {time.monotonic_ns()}")
                    conn.sendall(chunk.upper())
                    if args.busy and (busy_child is None
                                      or os.waitpid(busy_child, os.WNOHANG)[0]):
                        log(logfile, f"fork {time.monotonic_ns()}")
                        busy_child = os.fork()
                        if busy_child == 0:
                            spin(logfile, args.busy, os.getppid())


if __name__ == "__main__":
    sys.exit(main())

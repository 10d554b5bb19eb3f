#!/usr/bin/python3
"""What an unprivileged local user can throw at the service's pipe (run it as such a user).

  attacker.py squat                 takes the pipe's name before the service does, if it can
  attacker.py idle N                holds N connections that never send; each one closed is reopened
  attacker.py trickle SECONDS       a request of one byte every SECONDS; reopened when closed

It prints one line saying what it holds, then runs until it is killed.
"""
import errno
import os
import selectors
import socket
import sys
import time

NAME = "\\\\.\\pipe\\Larkspire.Vpn.v1"
PATH = "/run/larkspire/Larkspire.Vpn.v1"
ABSTRACT = "\0" + NAME


def address():
    """The service's socket: the path where the service keeps it, else the abstract name."""
    return PATH if os.path.exists(PATH) else ABSTRACT


def say(text):
    print(text, flush=True)


def squat():
    held = []
    for name, where in (("path", PATH), ("abstract name", ABSTRACT)):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.bind(where)
            s.listen(64)
            held.append((name, s))
        except OSError as e:
            say(f"squat: the {name} is refused: {os.strerror(e.errno)}")
    say("squat: holding " + (", ".join(n for n, _ in held) or "nothing"))
    while True:
        for _, s in held:
            s.setblocking(False)
            try:
                while True:
                    s.accept()[0].close()
            except OSError:
                pass
        time.sleep(0.1)


def connect_nonblocking():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(address())
    except BlockingIOError:
        pass  # the listen queue is full: an instance may still come free
    except OSError:
        s.close()
        return None
    return s


def idle(count):
    sel = selectors.DefaultSelector()
    opened = 0
    said = False
    while True:
        while len(sel.get_map()) < count:
            s = connect_nonblocking()
            if s is None:
                break
            sel.register(s, selectors.EVENT_READ)
            opened += 1
        if not said and len(sel.get_map()) >= count:
            say(f"idle: holding {count} connections")
            said = True
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:  # closed by the server: open another
                sel.unregister(s)
                s.close()
        if len(sel.get_map()) < count:
            time.sleep(0.01)


def trickle(interval):
    # A header announcing 100 bytes, then the body, one byte per interval.
    request = (100).to_bytes(4, "little") + b"x" * 100
    said = False
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(address())
        except OSError:
            s.close()
            time.sleep(0.1)
            continue
        if not said:
            say(f"trickle: one byte every {interval} s")
            said = True
        try:
            for b in request:
                s.send(bytes([b]))
                time.sleep(interval)
        except OSError:
            pass
        s.close()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "squat":
        squat()
    elif mode == "idle":
        idle(int(sys.argv[2]))
    elif mode == "trickle":
        trickle(float(sys.argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

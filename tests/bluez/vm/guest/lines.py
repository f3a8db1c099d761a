# One request, one answer: a line each way over a Unix stream socket. The
# director and the peripheral serve their commands so; act.py and the
# director ask so.
import socket


def read_line(conn):
    data = b''
    while not data.endswith(b'\n'):
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


def ask(path, line, timeout):
    """The answer of the server on `path` to `line`."""
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(timeout)
    try:
        conn.connect(path)
        conn.sendall((line + '\n').encode())
        return read_line(conn)
    finally:
        conn.close()


def answer(conn, handler):
    """Reads one request from `conn`, sends what `handler` makes of it."""
    conn.settimeout(10)
    try:
        conn.sendall((handler(read_line(conn)) + '\n').encode())
    finally:
        conn.close()

#!/usr/bin/python3
# A scenario's request to the director (director.py), for what only the
# machine can do: act.py <request words...>. Prints the director's answer
# and exits 0 when it begins with "ok".
import socket
import sys

conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
conn.settimeout(60)
conn.connect('/run/vora/director.sock')
conn.sendall((' '.join(sys.argv[1:]) + '\n').encode())
data = b''
while not data.endswith(b'\n'):
    chunk = conn.recv(4096)
    if not chunk:
        break
    data += chunk
answer = data.decode().strip()
print(answer)
sys.exit(0 if answer.startswith('ok') else 1)

#!/usr/bin/python3
# A scenario's request to the director (director.py), for what only the
# machine can do: act.py <request words...>. Prints the director's answer
# and exits 0 when it begins with "ok".
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lines import ask  # noqa: E402

answer = ask('/run/vora/director.sock', ' '.join(sys.argv[1:]), 60)
print(answer)
sys.exit(0 if answer.startswith('ok') else 1)

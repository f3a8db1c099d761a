#!/usr/bin/python3
"""Runs a command on a private system bus with the scripted bluetoothd.

    run_with_mock.py [--scenario heart-rate] [--deny] [--bluez-version 5.66]
                     -- command [args...]

Starts dbus-daemon with bus.conf.in, the mock on it (with the scenario's
world, see scenarios.py), runs the command with DBUS_SYSTEM_BUS_ADDRESS
pointing at the bus, then stops both and exits with the command's status.
For whole-program runs; C++ tests use the MockBus fixture instead.
"""

import argparse
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
START_BOUND = 20.0
STOP_BOUND = 10.0


def first_line(fd, bound, what):
    deadline = time.monotonic() + bound
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise SystemExit("%s did not start in time" % what)
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 256)
            if not chunk:
                raise SystemExit("%s exited before it was ready" % what)
            data += chunk
    return data.split(b"\n", 1)[0].decode()


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_BOUND)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario")
    parser.add_argument("--deny", action="store_true",
                        help="the bus refuses every message to org.bluez")
    parser.add_argument("--bluez-version",
                        help="the BlueZ release the mock behaves as")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    processes = []
    with tempfile.TemporaryDirectory(prefix="vora-bluez-") as directory:
        try:
            with open(os.path.join(HERE, "bus.conf.in")) as template:
                config = template.read()
            config = config.replace("@DIR@", directory)
            config = config.replace("@UID@", str(os.getuid()))
            config = config.replace(
                "@DENY@",
                '<deny send_destination="org.bluez"/>' if args.deny else "")
            path = os.path.join(directory, "bus.conf")
            with open(path, "w") as out:
                out.write(config)

            with open(os.path.join(directory, "dbus-daemon.log"), "w") as log:
                daemon = subprocess.Popen(
                    ["dbus-daemon", "--config-file=" + path, "--nofork",
                     "--nopidfile", "--print-address"], stderr=log,
                    stdout=subprocess.PIPE)
            processes.append(daemon)
            address = first_line(daemon.stdout.fileno(), START_BOUND,
                                 "dbus-daemon")

            # Debian's interpreter, the one with python3-dbus and python3-gi.
            python = os.environ.get("VORA_PYTHON3", "/usr/bin/python3")
            mock_argv = [python, os.path.join(HERE, "bluez_mock.py"),
                         "--address", address]
            if args.scenario:
                mock_argv += ["--scenario", args.scenario]
            if args.bluez_version:
                mock_argv += ["--version", args.bluez_version]
            read, write = os.pipe()
            mock = subprocess.Popen(mock_argv + ["--ready-fd", str(write)],
                                    pass_fds=(write,))
            os.close(write)
            processes.append(mock)
            if first_line(read, START_BOUND, "the mock") != "ready":
                raise SystemExit("the mock did not start")
            os.close(read)

            env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
            return subprocess.call(command, env=env)
        finally:
            for process in reversed(processes):
                stop(process)


if __name__ == "__main__":
    sys.exit(main())

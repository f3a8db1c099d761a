#!/usr/bin/python3
# The director of one scenario inside the real-stack machine. Brings the
# stack up (btmon, the system bus, dbus-monitor, btvirt's two LE
# controllers, bluetoothd, the peripheral on hci1), runs the engine on the
# scenario's script, serves the script's requests for things only the
# machine can do (act.py), and writes the outcome to /out/status:
# "0 <text>" when the scenario passed, "1 <why>" otherwise. Every wait has a
# limit. Its own log, with times since the start, is /out/director.log; the
# others are beside it.
#
# /out/request (written by the host) holds one JSON object:
#   {"scenario": NAME, "bluetoothd_flags": [...], "engine_args": [...], "limit": seconds}
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import dbus

import lines

OUT = '/out'
RUN = '/run/vora'
SOCKET = RUN + '/director.sock'
PERIPHERAL_SOCKET = RUN + '/peripheral.sock'
T0 = time.time()
request = json.load(open(OUT + '/request'))
logfile = open(OUT + '/director.log', 'a', buffering=1)
lock = threading.Lock()


def log(text):
    with lock:
        logfile.write('%8.3f %s\n' % (time.time() - T0, text))


def finish(status, text):
    with open(OUT + '/status', 'w') as f:
        f.write('%d %s\n' % (status, text))
    log('status %d: %s' % (status, text))


class Failure(Exception):
    pass


def wait_for(what, condition, limit, step=0.2):
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            if condition():
                return
        except (dbus.exceptions.DBusException, OSError):
            pass
        time.sleep(step)
    raise Failure('%s did not happen within %d s' % (what, limit))


processes = {}
env = dict(os.environ, VORA_T0='%.6f' % T0, HOME='/root', PYTHONUNBUFFERED='1')


def start(name, argv, extra_env=None):
    out = open('%s/%s.log' % (OUT, name), 'a')
    processes[name] = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=dict(env, **(extra_env or {})))
    log('started %s (pid %d): %s' % (name, processes[name].pid, ' '.join(argv)))
    return processes[name]


def stop(name, sig=signal.SIGTERM, limit=10):
    process = processes.pop(name, None)
    if not process:
        return
    process.send_signal(sig)
    try:
        process.wait(limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(5)
    log('stopped %s (%s)' % (name, process.returncode))


bus = None


def adapter_props(hci):
    return dbus.Interface(bus.get_object('org.bluez', '/org/bluez/' + hci), 'org.freedesktop.DBus.Properties')


def adapter(hci, prop):
    return adapter_props(hci).Get('org.bluez.Adapter1', prop)


def set_power(hci, on, limit=10):
    deadline = time.monotonic() + limit
    while bool(adapter(hci, 'Powered')) != on:
        try:
            adapter_props(hci).Set('org.bluez.Adapter1', 'Powered', dbus.Boolean(on), timeout=limit)
            break
        except dbus.DBusException as e:
            # bluetoothd is changing the power already (it powers its
            # adapters on as it starts): Busy until that is done.
            if e.get_dbus_name() != 'org.bluez.Error.Busy' or time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    wait_for('%s powered %s' % (hci, 'on' if on else 'off'), lambda: bool(adapter(hci, 'Powered')) == on, limit)


def start_bluetoothd():
    start('bluetoothd', ['bluetoothd', '-n', '-d'] + request.get('bluetoothd_flags', []))
    for hci in ('hci0', 'hci1'):
        wait_for('%s in bluetoothd' % hci, lambda: adapter(hci, 'Address') is not None, 20)
        if not adapter(hci, 'Powered'):
            set_power(hci, True)
    log('bluetoothd is up with hci0 %s and hci1 %s' % (adapter('hci0', 'Address'), adapter('hci1', 'Address')))


def peripheral(line, limit=10):
    return lines.ask(PERIPHERAL_SOCKET, line, limit)


def start_peripheral():
    if os.path.exists(PERIPHERAL_SOCKET):
        os.unlink(PERIPHERAL_SOCKET)
    start('peripheral', ['python3', '/vm/guest/peripheral.py'])
    wait_for('the peripheral registered', lambda: 'ready=1' in peripheral('state'), 20, step=0.5)


def act(line):
    """One request of the scenario's script: 'ok <text>' or 'error <text>'."""
    words = line.split()
    verb, args = (words[0], words[1:]) if words else ('', [])
    if verb == 'peripheral':
        return peripheral(' '.join(args))
    if verb == 'kill-peripheral':
        stop('peripheral', signal.SIGKILL)
        return 'ok'
    if verb == 'start-peripheral':
        start_peripheral()
        return 'ok'
    if verb == 'power' and len(args) == 2:
        set_power(args[0], args[1] == 'on')
        return 'ok'
    if verb == 'restart-bluetoothd':
        stop('bluetoothd')
        start_bluetoothd()
        wait_for('the peripheral registered again', lambda: 'ready=1' in peripheral('state'), 20, step=0.5)
        return 'ok'
    if verb == 'adapters':
        return 'ok ' + ' '.join('%s powered=%d discovering=%d' % (hci, adapter(hci, 'Powered'), adapter(hci, 'Discovering'))
                                for hci in ('hci0', 'hci1'))
    if verb == 'address' and len(args) == 1:
        return 'ok %s' % adapter(args[0], 'Address')
    return 'error unknown request: %s' % line


def handle(line):
    log('request: %s' % line)
    try:
        reply = act(line)
    except (Failure, dbus.exceptions.DBusException, OSError) as error:
        reply = 'error %s' % error
    log('answer: %s' % reply)
    return reply


def serve():
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(SOCKET)
    server.listen(4)
    while True:
        conn, _ = server.accept()
        lines.answer(conn, handle)


def main():
    global bus
    os.makedirs(RUN, exist_ok=True)
    name = request['scenario']
    log('scenario %s, bluetoothd %s' % (name, ' '.join(request.get('bluetoothd_flags', [])) or '(no options)'))
    start('btmon', ['btmon', '-T'])
    start('btvirt', ['btvirt', '-L', '-l2'])
    wait_for('hci0 and hci1', lambda: all(os.path.exists('/sys/class/bluetooth/' + h) for h in ('hci0', 'hci1')), 10)
    os.makedirs('/run/dbus', exist_ok=True)
    start('dbus', ['dbus-daemon', '--system', '--nofork', '--nopidfile'])
    wait_for('the system bus', lambda: os.path.exists('/run/dbus/system_bus_socket'), 10)
    bus = dbus.SystemBus()
    start('dbus-monitor', ['dbus-monitor', '--system'])
    start_bluetoothd()
    start_peripheral()
    threading.Thread(target=serve, daemon=True).start()

    project = '/tmp/project'
    subprocess.run(['cp', '-R', '/vm/project', project], check=True)
    limit = int(request.get('limit', 120))
    engine = start('engine', ['/vm/godot', '--headless', '--path', project, '--', name] + request.get('engine_args', []),
                   {'VORA_ACT': '/vm/guest/act.py', 'VORA_OUT': OUT})
    try:
        engine.wait(limit)
    except subprocess.TimeoutExpired:
        stop('engine', signal.SIGKILL)
        raise Failure('the engine did not end within %d s' % limit)
    code = engine.returncode
    summary = ''
    with open(OUT + '/engine.log', errors='replace') as f:
        for line in f:
            if line.startswith('SCENARIO '):
                summary = line.strip()
    if code == 0 and summary.endswith(' passed'):
        finish(0, summary)
    else:
        finish(1, summary or 'the engine ended with status %d and no summary' % code)


if __name__ == '__main__':
    try:
        main()
    except Failure as error:
        finish(1, str(error))
    except Exception as error:  # anything else is a fault of the machine's setup: say it in one line
        finish(1, 'director: %s: %s' % (type(error).__name__, error))
    # All at once, each given the same few seconds to write out its log.
    for process in processes.values():
        process.terminate()
    deadline = time.time() + 5
    for name, process in processes.items():
        try:
            process.wait(max(0.1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            process.kill()
        log('stopped %s (%s)' % (name, process.returncode))
    sys.exit(0)

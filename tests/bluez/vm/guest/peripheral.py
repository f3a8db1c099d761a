#!/usr/bin/python3
# The peripheral of the real-stack machine: a heart-rate strap with a test
# service, served by bluetoothd itself on hci1 through its GattManager1 and
# advertised through its LEAdvertisingManager1, so that the backend on hci0
# meets it over the virtual air as it would meet a real device.
#
# It takes commands from the scenario, one line each on the Unix socket
# /run/vora/peripheral.sock, and answers each with one line ("ok ..." or
# "error ..."):
#   state                      ready?, which characteristics are notifying
#   set <char> <hex>           the value a read of <char> answers
#   notify <char> <hex> [n]    sends the value n times (default 1)
#   writes <char>              the values written to <char> so far, in order, hex
#   stream on|off              the heart rate every 250 ms while subscribed (on at start)
#   add-service / remove-service   a Battery service registered or withdrawn
# <char> is a key of CHARS below. Everything it is asked, over the air or
# by command, goes to standard output with the time since VORA_T0.
import os
import socket
import sys
import time

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

import lines

BLUEZ = 'org.bluez'
ADAPTER = '/org/bluez/' + os.environ.get('VORA_PERIPHERAL_ADAPTER', 'hci1')
OM = 'org.freedesktop.DBus.ObjectManager'
PROPS = 'org.freedesktop.DBus.Properties'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
AD_IFACE = 'org.bluez.LEAdvertisement1'
SOCKET = '/run/vora/peripheral.sock'
T0 = float(os.environ.get('VORA_T0', time.time()))
NAME = 'Vora Strap'


def log(text):
    print('%8.3f %s' % (time.time() - T0, text), flush=True)


def uuid16(short):
    return '0000%s-0000-1000-8000-00805f9b34fb' % short


def test_uuid(n):
    return '7e57%04x-7e57-4e57-8e57-7e577e577e57' % n


TEST_SERVICE = test_uuid(0)

# key: (service, uuid, flags, error answered to reads and writes or None)
CHARS = {
    'measurement': ('heart', uuid16('2a37'), ['notify'], None),
    'location': ('heart', uuid16('2a38'), ['read'], None),
    'control': ('heart', uuid16('2a39'), ['write'], None),
    'value': ('test', test_uuid(1), ['read', 'write', 'notify'], None),
    'command': ('test', test_uuid(2), ['write-without-response'], None),
    'indicate': ('test', test_uuid(3), ['read', 'indicate'], None),
    'not-permitted': ('test', test_uuid(0x10), ['read', 'write'], ('NotPermitted', 'not permitted')),
    'not-authorized': ('test', test_uuid(0x11), ['read', 'write'], ('NotAuthorized', 'not authorized')),
    'invalid-offset': ('test', test_uuid(0x12), ['read', 'write'], ('InvalidOffset', 'invalid offset')),
    'invalid-length': ('test', test_uuid(0x13), ['read', 'write'], ('InvalidValueLength', 'invalid length')),
    'not-supported': ('test', test_uuid(0x14), ['read', 'write'], ('NotSupported', 'not supported')),
    'failed': ('test', test_uuid(0x15), ['read', 'write'], ('Failed', 'failed')),
    'failed-0x85': ('test', test_uuid(0x16), ['read', 'write'], ('Failed', '0x85')),
    'in-progress': ('test', test_uuid(0x17), ['read', 'write'], ('InProgress', 'in progress')),
    'battery-level': ('battery', uuid16('2a19'), ['read'], None),
}
SERVICES = {'heart': uuid16('180d'), 'test': TEST_SERVICE, 'battery': uuid16('180f')}
INITIAL = {'location': [0x01], 'value': [0x00], 'indicate': [0x00], 'battery-level': [0x64]}


class GattError(dbus.exceptions.DBusException):
    def __init__(self, name, message):
        self._dbus_error_name = 'org.bluez.Error.' + name
        super().__init__(message)


class Service(dbus.service.Object):
    def __init__(self, bus, path, key):
        self.path = path
        self.key = key
        self.chars = []
        super().__init__(bus, path)

    def properties(self):
        return {SERVICE_IFACE: {'UUID': SERVICES[self.key], 'Primary': True,
                                'Characteristics': dbus.Array([c.path for c in self.chars], signature='o')}}


class Characteristic(dbus.service.Object):
    def __init__(self, bus, path, key, service):
        self.path = path
        self.key = key
        self.service = service
        _, self.uuid, self.flags, self.error = CHARS[key]
        self.value = list(INITIAL.get(key, []))
        self.notifying = False
        self.written = []
        super().__init__(bus, path)

    def properties(self):
        return {CHAR_IFACE: {'Service': dbus.ObjectPath(self.service.path), 'UUID': self.uuid,
                             'Flags': dbus.Array(self.flags, signature='s')}}

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.properties()[CHAR_IFACE]

    def fail(self, what):
        name, message = self.error
        log('%s %s: answers org.bluez.Error.%s "%s"' % (what, self.key, name, message))
        raise GattError(name, message)

    @dbus.service.method(CHAR_IFACE, in_signature='a{sv}', out_signature='ay')
    def ReadValue(self, options):
        if self.error:
            self.fail('ReadValue')
        log('ReadValue %s offset %d -> %s' % (self.key, int(options.get('offset', 0)), bytes(self.value).hex()))
        return dbus.Array(self.value, signature='y')

    @dbus.service.method(CHAR_IFACE, in_signature='aya{sv}')
    def WriteValue(self, value, options):
        if self.error:
            self.fail('WriteValue')
        log('WriteValue %s type %s %s' % (self.key, options.get('type', '?'), bytes(value).hex()))
        self.written.append(bytes(value).hex())
        if self.key == 'value':
            self.value = list(value)

    @dbus.service.method(CHAR_IFACE)
    def StartNotify(self):
        log('StartNotify %s' % self.key)
        self.notifying = True

    @dbus.service.method(CHAR_IFACE)
    def StopNotify(self):
        log('StopNotify %s' % self.key)
        self.notifying = False

    @dbus.service.method(CHAR_IFACE)
    def Confirm(self):
        log('Confirm %s' % self.key)

    @dbus.service.signal(PROPS, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def send(self, value):
        self.value = list(value)
        self.PropertiesChanged(CHAR_IFACE, {'Value': dbus.Array(self.value, signature='y')}, [])


class Application(dbus.service.Object):
    def __init__(self, bus, path, keys):
        self.path = path
        self.services = []
        self.chars = {}
        super().__init__(bus, path)
        for n, key in enumerate(keys):
            service = Service(bus, '%s/service%d' % (path, n), key)
            self.services.append(service)
            for c, char_key in enumerate(k for k, v in CHARS.items() if v[0] == key):
                char = Characteristic(bus, '%s/char%d' % (service.path, c), char_key, service)
                service.chars.append(char)
                self.chars[char_key] = char

    @dbus.service.method(OM, out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        objects = {}
        for service in self.services:
            objects[service.path] = service.properties()
            for char in service.chars:
                objects[char.path] = char.properties()
        return objects


class Advertisement(dbus.service.Object):
    def __init__(self, bus, path):
        self.path = path
        super().__init__(bus, path)

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return {'Type': 'peripheral', 'LocalName': NAME,
                'ServiceUUIDs': dbus.Array(['180D'], signature='s'),
                'ManufacturerData': dbus.Dictionary({dbus.UInt16(0xFFFF): dbus.Array([0x01, 0x02], signature='y')},
                                                    signature='qv'),
                'ServiceData': dbus.Dictionary({'9999': dbus.Array([0x07], signature='y')}, signature='sv')}

    @dbus.service.method(AD_IFACE)
    def Release(self):
        log('advertisement released')


class Peripheral:
    def __init__(self):
        self.bus = dbus.SystemBus()
        self.app = Application(self.bus, '/vora/app', ['heart', 'test'])
        self.extra = Application(self.bus, '/vora/extra', ['battery'])
        self.adv = Advertisement(self.bus, '/vora/adv0')
        self.registered = set()
        self.streaming = True
        self.beat = 0
        self.bus.add_signal_receiver(self.owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                     arg0=BLUEZ)
        GLib.timeout_add(250, self.stream)
        GLib.timeout_add(2000, self.advertise_again)
        self.register()

    def chars(self):
        merged = dict(self.app.chars)
        merged.update(self.extra.chars)
        return merged

    def owner_changed(self, name, old, new):
        log('org.bluez %s' % ('came back' if new else 'went away'))
        self.registered.clear()
        if new:
            GLib.timeout_add(500, self.register)

    def manager(self, iface):
        return dbus.Interface(self.bus.get_object(BLUEZ, ADAPTER), iface)

    def register(self):
        # Until hci1 is there and powered; then the application and the
        # advertisement, each answered asynchronously.
        try:
            powered = self.bus.get_object(BLUEZ, ADAPTER).Get('org.bluez.Adapter1', 'Powered',
                                                              dbus_interface=PROPS)
        except dbus.exceptions.DBusException:
            powered = False
        if not powered:
            return True

        def done(what):
            def ok(*_):
                self.registered.add(what)
                log('registered %s' % what)
            return ok

        def failed(what):
            return lambda error: log('registering %s failed: %s' % (what, error))
        self.manager('org.bluez.GattManager1').RegisterApplication(
            self.app.path, {}, reply_handler=done('application'), error_handler=failed('application'))
        self.manager('org.bluez.LEAdvertisingManager1').RegisterAdvertisement(
            self.adv.path, {}, reply_handler=done('advertisement'), error_handler=failed('advertisement'))
        return False

    def advertise_again(self):
        # btvirt's controllers put an advertisement on the air only when
        # advertising or scanning is switched on, once, and the kernel may
        # drop that one report while it is still starting its discovery. A
        # real device advertises again and again; so does this one, by
        # starting its advertisement anew every 2 s.
        if 'advertisement' in self.registered:
            manager = self.manager('org.bluez.LEAdvertisingManager1')

            def register_again(*_):
                manager.RegisterAdvertisement(self.adv.path, {}, reply_handler=lambda *_: None,
                                              error_handler=lambda error: log('advertising again failed: %s' % error))
            manager.UnregisterAdvertisement(self.adv.path, reply_handler=register_again,
                                            error_handler=lambda error: None)
        return True

    def stream(self):
        measurement = self.app.chars['measurement']
        if self.streaming and measurement.notifying:
            measurement.send([0x00, 70 + self.beat % 5])
            self.beat += 1
        return True

    def command(self, line):
        words = line.split()
        if not words:
            return 'error empty command'
        log('command: %s' % line)
        verb, args = words[0], words[1:]
        chars = self.chars()
        if verb == 'state':
            ready = {'application', 'advertisement'} <= self.registered
            notifying = ','.join(k for k, c in chars.items() if c.notifying) or '-'
            return 'ok ready=%d notifying=%s' % (ready, notifying)
        if verb in ('set', 'notify') and len(args) >= 2 and args[0] in chars:
            char = chars[args[0]]
            value = list(bytes.fromhex(args[1]))
            if verb == 'set':
                char.value = value
                return 'ok'
            if not char.notifying:
                return 'error %s is not subscribed' % args[0]
            for _ in range(int(args[2]) if len(args) > 2 else 1):
                char.send(value)
            return 'ok'
        if verb == 'writes' and len(args) == 1 and args[0] in chars:
            return 'ok ' + ','.join(chars[args[0]].written)
        if verb == 'stream' and args in (['on'], ['off']):
            self.streaming = args[0] == 'on'
            return 'ok'
        # bluetoothd reads the application back while it registers it, so
        # the call must not hold up this loop: answered later, in the log.
        if verb in ('add-service', 'remove-service'):
            manager = self.manager('org.bluez.GattManager1')
            call = manager.RegisterApplication if verb == 'add-service' else manager.UnregisterApplication
            args = (self.extra.path, {}) if verb == 'add-service' else (self.extra.path,)
            call(*args, reply_handler=lambda *_: log('%s done' % verb),
                 error_handler=lambda error: log('%s failed: %s' % (verb, error)))
            return 'ok'
        return 'error unknown command: %s' % line


def serve(peripheral):
    os.makedirs(os.path.dirname(SOCKET), exist_ok=True)
    if os.path.exists(SOCKET):
        os.unlink(SOCKET)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(SOCKET)
    server.listen(4)

    def handle(line):
        try:
            return peripheral.command(line)
        except dbus.exceptions.DBusException as error:
            return 'error %s' % error

    def accept(source, condition):
        conn, _ = server.accept()
        lines.answer(conn, handle)
        return True
    GLib.io_add_watch(server.fileno(), GLib.IO_IN, accept)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    peripheral = Peripheral()
    serve(peripheral)
    log('peripheral on %s, commands on %s' % (ADAPTER, SOCKET))
    GLib.MainLoop().run()


if __name__ == '__main__':
    sys.exit(main())

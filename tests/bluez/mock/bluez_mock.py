#!/usr/bin/python3
"""A scripted bluetoothd for the Linux backend's tests.

Owns org.bluez on a private bus and answers with BlueZ's own interfaces,
object paths, property signatures and error names. A second connection owns
org.vora.BluezMock, through which a test builds the world (adapters,
peripherals, GATT databases), injects faults and reads back what the library
called. The control interface is described in README.md beside this file.

Everything runs on one GLib main loop: calls, timers and signals are handled
in order, one at a time.
"""

import argparse
import os
import signal
import sys
import traceback

import dbus
import dbus.bus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BLUEZ = "org.bluez"
CONTROL = "org.vora.BluezMock"
CONTROL_PATH = "/org/vora/mock"
CONTROL_ERROR = "org.vora.BluezMock.Error"

PROPS = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHAR = "org.bluez.GattCharacteristic1"
DESC = "org.bluez.GattDescriptor1"
GATT_MANAGER = "org.bluez.GattManager1"
ADV_MANAGER = "org.bluez.LEAdvertisingManager1"
AGENT_MANAGER = "org.bluez.AgentManager1"
PROFILE_MANAGER = "org.bluez.ProfileManager1"

E = "org.bluez.Error."
UNKNOWN_OBJECT = "org.freedesktop.DBus.Error.UnknownObject"
UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
READ_ONLY = "org.freedesktop.DBus.Error.PropertyReadOnly"

CCCD = "00002902-0000-1000-8000-00805f9b34fb"
LE_ABORT = "le-connection-abort-by-local"
PAGE_TIMEOUT = "br-connection-page-timeout"
# Without a discovery filter, bluetoothd reports an RSSI only when it moved
# by at least this much since the last one reported.
RSSI_DELTA = 8
# The bluetoothd a mock stands for unless told otherwise: Debian 12's.
DEFAULT_VERSION = "5.66"


def parse_version(text):
    """"5.66" -> (5, 66); what the mock does that changed between BlueZ
    releases follows it (docs/bluez.md lists where)."""
    parts = str(text).split(".")
    if len(parts) != 2 or not all(p.isdigit() for p in parts):
        raise SystemExit("not a BlueZ version: %r" % (text,))
    return int(parts[0]), int(parts[1])

# Property signatures per interface, and which of them a client may set.
SCHEMA = {
    ADAPTER: {
        "Address": "s", "AddressType": "s", "Name": "s", "Alias": "s",
        "Class": "u", "Powered": "b", "PowerState": "s", "Discoverable": "b",
        "Connectable": "b",
        "DiscoverableTimeout": "u", "Pairable": "b", "PairableTimeout": "u",
        "Discovering": "b", "UUIDs": "as", "Modalias": "s", "Roles": "as",
        "Manufacturer": "q", "Version": "y",
    },
    DEVICE: {
        "Address": "s", "AddressType": "s", "Name": "s", "Icon": "s",
        "Class": "u", "Appearance": "q", "UUIDs": "as", "Paired": "b",
        "Bonded": "b", "Connected": "b", "Trusted": "b", "Blocked": "b",
        "WakeAllowed": "b",
        "Alias": "s", "Adapter": "o", "LegacyPairing": "b", "Modalias": "s",
        "RSSI": "n", "TxPower": "n", "ManufacturerData": "a{qv}",
        "ServiceData": "a{sv}", "ServicesResolved": "b",
        "AdvertisingFlags": "ay",
    },
    SERVICE: {"UUID": "s", "Primary": "b", "Device": "o", "Includes": "ao",
              "Handle": "q"},
    CHAR: {"UUID": "s", "Service": "o", "Value": "ay", "Notifying": "b",
           "Flags": "as", "Handle": "q", "MTU": "q"},
    DESC: {"UUID": "s", "Characteristic": "o", "Value": "ay", "Flags": "as",
           "Handle": "q"},
    ADV_MANAGER: {"ActiveInstances": "y", "SupportedInstances": "y",
                  "SupportedIncludes": "as",
                  "SupportedSecondaryChannels": "as"},
}
WRITABLE = {
    ADAPTER: {"Alias", "Powered", "Discoverable", "DiscoverableTimeout",
              "Pairable", "PairableTimeout", "Connectable"},
    DEVICE: {"Alias", "Trusted", "Blocked", "WakeAllowed"},
}

# Methods each interface offers: name -> (in signature, out signature).
METHODS = {
    OBJECT_MANAGER: {"GetManagedObjects": ("", "a{oa{sa{sv}}}")},
    INTROSPECTABLE: {"Introspect": ("", "s")},
    PROPS: {"Get": ("ss", "v"), "GetAll": ("s", "a{sv}"), "Set": ("ssv", "")},
    ADAPTER: {"StartDiscovery": ("", ""), "StopDiscovery": ("", ""),
              "SetDiscoveryFilter": ("a{sv}", ""), "RemoveDevice": ("o", ""),
              "GetDiscoveryFilters": ("", "as"),
              "ConnectDevice": ("a{sv}", "o")},
    DEVICE: {"Connect": ("", ""), "Disconnect": ("", "")},
    SERVICE: {},
    CHAR: {"ReadValue": ("a{sv}", "ay"), "WriteValue": ("aya{sv}", ""),
           "StartNotify": ("", ""), "StopNotify": ("", "")},
    DESC: {"ReadValue": ("a{sv}", "ay"), "WriteValue": ("aya{sv}", "")},
    GATT_MANAGER: {"RegisterApplication": ("oa{sv}", ""),
                   "UnregisterApplication": ("o", "")},
    ADV_MANAGER: {"RegisterAdvertisement": ("oa{sv}", ""),
                  "UnregisterAdvertisement": ("o", "")},
    AGENT_MANAGER: {"RegisterAgent": ("os", ""), "UnregisterAgent": ("o", ""),
                    "RequestDefaultAgent": ("o", "")},
    PROFILE_MANAGER: {"RegisterProfile": ("oa{sv}", ""),
                      "UnregisterProfile": ("o", "")},
}
SIGNALS = {
    PROPS: {"PropertiesChanged": "sa{sv}as"},
    OBJECT_MANAGER: {"InterfacesAdded": "oa{sa{sv}}",
                     "InterfacesRemoved": "oas"},
    DEVICE: {"Disconnected": "ss"},
}

DISCOVERY_FILTER = {"UUIDs": "as", "RSSI": "n", "Pathloss": "q",
                    "Transport": "s", "DuplicateData": "b",
                    "Discoverable": "b", "Pattern": "s", "AutoConnect": "b"}


class Failure(Exception):
    """A D-Bus error reply: name and message."""

    def __init__(self, name, text):
        super().__init__(text)
        self.name = name
        self.text = text


def control_error(text):
    return Failure(CONTROL_ERROR, text)


def full_uuid(value):
    """BlueZ shows every UUID in its 128-bit lowercase form."""
    text = str(value).lower()
    if len(text) in (4, 8) and all(c in "0123456789abcdef" for c in text):
        text = text.rjust(8, "0") + "-0000-1000-8000-00805f9b34fb"
    if len(text) != 36:
        raise control_error("not a UUID: %r" % (value,))
    return text


UUID_PROPERTIES = {"UUIDs", "UUID"}

# Properties the release imitated does not have yet, by interface: kept
# inside (PowerState still tells rfkill) but never shown on the bus.
HIDDEN = {}


def shown(iface, props):
    hidden = HIDDEN.get(iface, ())
    return {k: v for k, v in props.items() if k not in hidden}


# The services bluetoothd's own profiles claim (gap, input-hog, scanparam
# built in; battery and deviceinfo while they are not "external"): not
# exported to clients before 5.80, exported read-only from then.
def claimed_services(version):
    claimed = {"00001800", "00001812", "00001813"}
    if version < (5, 55) or version >= (5, 80):
        claimed.add("0000180f")
    if version >= (5, 80):
        claimed.add("0000180a")
    return {u + "-0000-1000-8000-00805f9b34fb" for u in claimed}


# ---------------------------------------------------------------- values

def _is_bool(v):
    return isinstance(v, (bool, dbus.Boolean))


def _int(v, lo, hi, what):
    if _is_bool(v) or not isinstance(v, int) or not lo <= int(v) <= hi:
        raise control_error("%s: expected an integer in [%d, %d], got %r"
                            % (what, lo, hi, v))
    return int(v)


def _bytes(v, what):
    if isinstance(v, (bytes, bytearray)):
        return dbus.Array([dbus.Byte(b) for b in v], signature="y")
    if not isinstance(v, (list, tuple)):
        raise control_error("%s: expected bytes, got %r" % (what, v))
    return dbus.Array([dbus.Byte(_int(b, 0, 255, what)) for b in v],
                      signature="y")


def coerce(sig, v, what):
    """Turns a value from a control call into BlueZ's type for `sig`."""
    if sig == "s":
        if not isinstance(v, str) or isinstance(v, dbus.ObjectPath):
            raise control_error("%s: expected a string, got %r" % (what, v))
        return dbus.String(v)
    if sig == "o":
        if not isinstance(v, str):
            raise control_error("%s: expected an object path" % what)
        return dbus.ObjectPath(v)
    if sig == "b":
        if not _is_bool(v):
            raise control_error("%s: expected a boolean, got %r" % (what, v))
        return dbus.Boolean(bool(v))
    if sig == "y":
        return dbus.Byte(_int(v, 0, 255, what))
    if sig == "n":
        return dbus.Int16(_int(v, -32768, 32767, what))
    if sig == "q":
        return dbus.UInt16(_int(v, 0, 65535, what))
    if sig == "u":
        return dbus.UInt32(_int(v, 0, 2**32 - 1, what))
    if sig == "ay":
        return _bytes(v, what)
    if sig in ("as", "ao"):
        if not isinstance(v, (list, tuple)):
            raise control_error("%s: expected an array, got %r" % (what, v))
        return dbus.Array([coerce(sig[1], x, what) for x in v],
                          signature=sig[1])
    if sig == "a{qv}":
        if not isinstance(v, dict):
            raise control_error("%s: expected a{qv}" % what)
        return dbus.Dictionary(
            {dbus.UInt16(_int(k, 0, 65535, what)): _bytes(x, what)
             for k, x in v.items()}, signature="qv")
    if sig == "a{sv}":
        if not isinstance(v, dict):
            raise control_error("%s: expected a{sv}" % what)
        return dbus.Dictionary(
            {dbus.String(full_uuid(k)): _bytes(x, what) for k, x in v.items()},
            signature="sv")
    raise control_error("no coercion for %s" % sig)


def coerce_props(iface, props):
    schema = SCHEMA[iface]
    out = {}
    for name, value in props.items():
        if name not in schema:
            raise control_error("%s has no property %s" % (iface, name))
        value = coerce(schema[name], value, name)
        if name == "UUIDs":
            value = dbus.Array([full_uuid(u) for u in value], signature="s")
        elif name == "UUID":
            value = dbus.String(full_uuid(value))
        out[str(name)] = value
    return out


def same(a, b):
    return a == b and type(a) is type(b)


def render(v):
    """Arguments as text for the call log (see README.md)."""
    level = getattr(v, "variant_level", 0)
    if _is_bool(v):
        body = "true" if v else "false"
    elif isinstance(v, dbus.Byte):
        body = "0x%02x" % int(v)
    elif isinstance(v, int):
        body = str(int(v))
    elif isinstance(v, float):
        body = repr(float(v))
    elif isinstance(v, (dbus.ObjectPath, dbus.Signature)):
        body = str(v)
    elif isinstance(v, str):
        body = '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    elif isinstance(v, dict):
        body = "{" + ", ".join("%s: %s" % (render(k), render(x))
                               for k, x in v.items()) + "}"
    elif isinstance(v, tuple):
        body = "(" + ", ".join(render(x) for x in v) + ")"
    elif isinstance(v, list):
        body = "[" + ", ".join(render(x) for x in v) + "]"
    else:
        body = repr(v)
    return "<" * level + body + ">" * level


def att_failure(code):
    """bluetoothd's answer when the peer returns ATT error `code`
    (create_gatt_dbus_error in src/gatt-client.c, alike in 5.50 to 5.87)."""
    not_paired = (E + "NotPermitted", "Not paired")
    named = {
        0x02: (E + "NotPermitted", "Read not permitted"),
        0x03: (E + "NotPermitted", "Write not permitted"),
        0x05: not_paired,
        0x06: (E + "NotSupported", "Operation is not supported"),
        0x07: (E + "InvalidArguments", "Invalid offset"),
        0x08: (E + "NotAuthorized", "Operation Not Authorized"),
        0x0C: not_paired,
        0x0D: (E + "InvalidArguments", "Invalid Length"),
        0x0F: not_paired,
        0x00: (E + "Failed", "Operation failed"),
    }
    name, text = named.get(code, (
        E + "Failed", "Operation failed with ATT error: 0x%02x" % code))
    return Failure(name, text)


def props_dict(props):
    return dbus.Dictionary(props, signature="sv")


# ---------------------------------------------------------------- objects

class Obj:
    """One exported object: its interfaces and their properties."""

    def __init__(self, path, ifaces):
        self.path = path
        self.ifaces = ifaces  # name -> {property: dbus value}

    def managed(self):
        out = {INTROSPECTABLE: props_dict({}), PROPS: props_dict({})}
        for name, props in self.ifaces.items():
            out[name] = props_dict(shown(name, props))
        return dbus.Dictionary(out, signature="sa{sv}")


class Characteristic:
    def __init__(self, service, handle, uuid, flags, value):
        self.service = service
        self.handle = handle
        self.path = "%s/char%04x" % (service.path, handle)
        self.uuid = uuid
        self.flags = list(flags)
        self.remote_value = list(value)
        self.notify_clients = set()
        self.descriptors = []
        self.obj = None
        self.read_error = 0   # the ATT error the peer answers reads with
        self.write_error = 0

    def can_notify(self):
        return "notify" in self.flags or "indicate" in self.flags


class Descriptor:
    def __init__(self, char, handle, uuid):
        self.char = char
        self.handle = handle
        self.path = "%s/desc%04x" % (char.path, handle)
        self.uuid = uuid
        self.obj = None


class Service:
    def __init__(self, peripheral, handle, uuid, primary):
        self.peripheral = peripheral
        self.handle = handle
        self.path = "%s/service%04x" % (peripheral.path, handle)
        self.uuid = uuid
        self.primary = primary
        self.chars = []
        self.obj = None


class Peripheral:
    """A remote device in the world: what it advertises, its GATT database,
    whether it answers a connection; `obj` is its Device1 while exported."""

    def __init__(self, adapter, address):
        self.adapter = adapter
        self.address = address
        self.path = "%s/dev_%s" % (adapter.path, address.replace(":", "_"))
        self.obj = None
        self.services = []
        self.next_handle = 0x000a
        self.in_range = True
        self.reachable = True
        self.connect_timeout_ms = 1000
        self.resolve_delay_ms = 0
        self.unannounced = []  # GATT objects in the tree, announced once resolved
        self.mtu = 23
        self.connecting = None  # the Call answered once the link is up
        self.disconnecting = False  # a Disconnect's timer runs
        self.connect_type = "public"  # the AddressType ConnectDevice asked for
        self.disconnects = []       # the Disconnect calls answered once down
        self.timers = []
        self.alias_set = False

    def connected(self):
        return bool(self.obj and self.obj.ifaces[DEVICE]["Connected"])

    def gatt_objects(self):
        for s in self.services:
            yield s
            for c in s.chars:
                yield c
                for d in c.descriptors:
                    yield d


class Adapter:
    def __init__(self, ident):
        self.ident = ident
        self.path = "/org/bluez/" + ident
        self.obj = None
        self.sessions = set()      # senders with a discovery session
        self.filters = {}          # sender -> filter dict
        self.peripherals = {}      # address -> Peripheral
        self.offer_connect_device = False
        self.gatt_cache = True     # GATT objects outlive the link
        self.disconnect_timer_ms = 2000  # bluetoothd's DISCONNECT_TIMER


# ---------------------------------------------------------------- calls

class Call:
    """One incoming method call and its entry in the call log. Calls that
    joined it (bluetoothd answers a read at the same offset as one already
    with the peer together with it) get the same answer."""

    def __init__(self, conn, msg, entry):
        self.conn = conn
        self.msg = msg
        self.entry = entry
        self.answered = False
        self.joined = []

    @property
    def sender(self):
        return self.msg.get_sender()

    def ok(self, sig="", *values):
        if self.answered:
            return
        self.answered = True
        reply = dbus.lowlevel.MethodReturnMessage(self.msg)
        if sig:
            reply.append(*values, signature=sig)
        self.conn.send_message(reply)
        if self.entry is not None:
            self.entry["outcome"] = "ok"
        for other in self.joined:
            other.ok(sig, *values)

    def fail(self, name, text):
        if self.answered:
            return
        self.answered = True
        self.conn.send_message(dbus.lowlevel.ErrorMessage(self.msg, name, text))
        if self.entry is not None:
            self.entry["outcome"] = name
        for other in self.joined:
            other.fail(name, text)


class Direct:
    """The reply of a control call made from inside the mock."""

    values = ()

    def ok(self, _sig="", *values):
        self.values = values

    def fail(self, name, text):
        raise Failure(name, text)


class Mock:
    def __init__(self, address, loop, version=DEFAULT_VERSION):
        self.loop = loop
        self.version = parse_version(version)
        # PowerState came with 5.66 as an experimental property (shown only
        # with bluetoothd -E) and became a plain one in 5.73.
        if not self.since(5, 73):
            HIDDEN.setdefault(ADAPTER, set()).add("PowerState")
        if not self.since(5, 55):
            HIDDEN.setdefault(ADAPTER, set()).add("Roles")
        self.claimed = claimed_services(self.version)
        self.bus = dbus.bus.BusConnection(address)
        self.control = dbus.bus.BusConnection(address)
        self.objects = {}          # path -> Obj, everything exported
        self.adapters = {}         # path -> Adapter
        self.log = []
        self.fail_next = []        # [member, path, error, message]
        self.hold_next = []        # [member, path]
        self.held = []             # Calls waiting for Release
        self.bus._register_object_path("/", self.on_bluez, None, True)
        self.control._register_object_path("/", self.on_control, None, True)
        self.bus.add_signal_receiver(
            self.on_name_owner_changed, "NameOwnerChanged",
            "org.freedesktop.DBus", "org.freedesktop.DBus",
            "/org/freedesktop/DBus")
        self.export(Obj("/org/bluez", {AGENT_MANAGER: {}, PROFILE_MANAGER: {}}),
                    announce=False)
        for conn, name in ((self.bus, BLUEZ), (self.control, CONTROL)):
            if conn.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
                    dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
                raise SystemExit("could not own " + name)

    def since(self, major, minor):
        """Whether the bluetoothd imitated is release major.minor or later."""
        return self.version >= (major, minor)

    # ---- signals

    def emit(self, path, iface, member, sig, *values):
        msg = dbus.lowlevel.SignalMessage(path, iface, member)
        msg.append(*values, signature=sig)
        self.bus.send_message(msg)

    def export(self, obj, announce=True):
        self.objects[obj.path] = obj
        if announce:
            self.emit("/", OBJECT_MANAGER, "InterfacesAdded", "oa{sa{sv}}",
                      dbus.ObjectPath(obj.path), obj.managed())

    def unexport(self, obj):
        if self.objects.get(obj.path) is not obj:
            return
        del self.objects[obj.path]
        names = [INTROSPECTABLE, PROPS] + list(obj.ifaces)
        self.emit("/", OBJECT_MANAGER, "InterfacesRemoved", "oas",
                  dbus.ObjectPath(obj.path), dbus.Array(names, signature="s"))

    def change(self, obj, iface, props, always=()):
        """Sets properties; one PropertiesChanged with those that changed
        (and those in `always` even when equal)."""
        current = obj.ifaces[iface]
        changed = {}
        for name, value in props.items():
            if name in always or name not in current or \
                    not same(current[name], value):
                current[name] = value
                changed[name] = value
        if shown(iface, changed) and self.objects.get(obj.path) is obj:
            self.emit(obj.path, PROPS, "PropertiesChanged", "sa{sv}as",
                      iface, props_dict(shown(iface, changed)),
                      dbus.Array([], signature="s"))
        return changed

    def invalidate(self, obj, iface, names):
        gone = [n for n in names if obj.ifaces[iface].pop(n, None) is not None]
        if gone and self.objects.get(obj.path) is obj:
            self.emit(obj.path, PROPS, "PropertiesChanged", "sa{sv}as",
                      iface, props_dict({}), dbus.Array(gone, signature="s"))

    # ---- dispatch of calls to org.bluez

    def on_bluez(self, conn, msg):
        if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return
        args = msg.get_args_list()
        entry = {"path": msg.get_path(), "interface": msg.get_interface() or "",
                 "member": msg.get_member(), "signature": msg.get_signature(),
                 "args": ", ".join(render(a) for a in args),
                 "outcome": "pending"}
        self.log.append(entry)
        call = Call(conn, msg, entry)
        for i, (member, path, name, text) in enumerate(self.fail_next):
            if self.matches(msg, member, path):
                del self.fail_next[i]
                call.fail(name, text)
                return
        for i, (member, path) in enumerate(self.hold_next):
            if self.matches(msg, member, path):
                del self.hold_next[i]
                entry["outcome"] = "held"
                self.held.append(call)
                return
        self.run(call)

    @staticmethod
    def matches(msg, member, path):
        return msg.get_member() == member and path in ("", msg.get_path())

    def run(self, call):
        try:
            self.dispatch(call)
        except Failure as f:
            call.fail(f.name, f.text)
        except Exception:
            traceback.print_exc()
            call.fail("org.freedesktop.DBus.Error.Failed",
                      "mock fault: " + traceback.format_exc().splitlines()[-1])

    def dispatch(self, call):
        msg = call.msg
        path, iface, member = msg.get_path(), msg.get_interface(), \
            msg.get_member()
        sig = msg.get_signature()
        obj = self.objects.get(path)
        if path == "/":
            offered = {OBJECT_MANAGER, INTROSPECTABLE}
        elif obj is None:
            if not any(p.startswith(path.rstrip("/") + "/")
                       for p in self.objects):
                raise Failure(UNKNOWN_OBJECT,
                              'Method "%s" with signature "%s" on interface '
                              '"%s" doesn\'t exist' % (member, sig, iface))
            offered = {INTROSPECTABLE}
        else:
            offered = {INTROSPECTABLE, PROPS} | set(obj.ifaces)
        candidates = [iface] if iface else sorted(offered)
        for name in candidates:
            methods = self.methods_of(path, name) if name in offered else {}
            if member in methods and methods[member][0] == sig:
                handler = getattr(self, "m_%s_%s" % (
                    name.rsplit(".", 1)[-1], member))
                handler(call, obj, *msg.get_args_list())
                return
        raise Failure(UNKNOWN_METHOD,
                      'Method "%s" with signature "%s" on interface "%s" '
                      'doesn\'t exist' % (member, sig, iface))

    def methods_of(self, path, iface):
        methods = dict(METHODS.get(iface, {}))
        if iface == ADAPTER and not self.adapters[path].offer_connect_device:
            methods.pop("ConnectDevice", None)
        return methods

    # ---- standard interfaces

    def m_ObjectManager_GetManagedObjects(self, call, _obj):
        out = dbus.Dictionary({dbus.ObjectPath(p): o.managed()
                               for p, o in sorted(self.objects.items())},
                              signature="oa{sa{sv}}")
        call.ok("a{oa{sa{sv}}}", out)

    def m_Introspectable_Introspect(self, call, obj):
        path = call.msg.get_path()
        ifaces = [OBJECT_MANAGER] if path == "/" else \
            ([PROPS] + list(obj.ifaces) if obj else [])
        parts = ['<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object '
                 'Introspection 1.0//EN"\n"http://www.freedesktop.org/'
                 'standards/dbus/1.0/introspect.dtd">\n<node>']
        for name in [INTROSPECTABLE] + ifaces:
            parts.append('<interface name="%s">' % name)
            for m, (ins, outs) in sorted(self.methods_of(path, name).items()):
                parts.append('<method name="%s">' % m)
                parts += ['<arg type="%s" direction="in"/>' % t
                          for t in split_signature(ins)]
                parts += ['<arg type="%s" direction="out"/>' % t
                          for t in split_signature(outs)]
                parts.append("</method>")
            for s, types in SIGNALS.get(name, {}).items():
                if name == DEVICE and not self.since(5, 83):
                    continue
                parts.append('<signal name="%s">' % s)
                parts += ['<arg type="%s"/>' % t
                          for t in split_signature(types)]
                parts.append("</signal>")
            for p, t in sorted(SCHEMA.get(name, {}).items()):
                access = "readwrite" if p in WRITABLE.get(name, ()) else "read"
                parts.append('<property name="%s" type="%s" access="%s"/>'
                             % (p, t, access))
            parts.append("</interface>")
        prefix = path.rstrip("/") + "/"
        children = sorted({p[len(prefix):].split("/")[0]
                           for p in self.objects if p.startswith(prefix)})
        parts += ['<node name="%s"/>' % c for c in children]
        parts.append("</node>")
        call.ok("s", "\n".join(parts))

    def interface_props(self, obj, iface):
        if obj is None or iface not in obj.ifaces:
            raise Failure(INVALID_ARGS, "No such interface '%s'" % iface)
        return obj.ifaces[iface]

    def m_Properties_Get(self, call, obj, iface, name):
        props = shown(iface, self.interface_props(obj, iface))
        if name not in props:
            raise Failure(INVALID_ARGS, "No such property '%s'" % name)
        call.ok("v", props[name])

    def m_Properties_GetAll(self, call, obj, iface):
        call.ok("a{sv}", props_dict(shown(iface, self.interface_props(obj, iface))))

    def m_Properties_Set(self, call, obj, iface, name, value):
        props = self.interface_props(obj, iface)
        if name not in SCHEMA.get(iface, {}):
            raise Failure(INVALID_ARGS, "No such property '%s'" % name)
        if name not in WRITABLE.get(iface, ()):
            raise Failure(READ_ONLY, "Property '%s' is not writable" % name)
        expected = SCHEMA[iface][name]
        if dbus_signature(value) != expected:
            raise Failure(INVALID_ARGS, "Invalid arguments in method call")
        value = coerce(expected, value, name)
        if iface == ADAPTER and name == "Powered":
            if props["PowerState"] == "off-blocked":
                raise Failure(E + "Blocked", "Blocked through rfkill")
            if bool(value) != bool(props["Powered"]):
                # The controller takes a moment: bluetoothd shows it.
                self.change(obj, ADAPTER, {"PowerState": dbus.String(
                    "off-enabling" if value else "on-disabling")})
            self.set_power(self.adapters[obj.path], bool(value))
        else:
            if iface == ADAPTER and name == "Alias" and not value:
                value = props["Name"]  # back to the system name
            if iface == DEVICE and name == "Alias":
                # An empty alias falls back to the remote name.
                peripheral = self.peripheral_at(obj.path)
                peripheral.alias_set = bool(value)
                if not value:
                    value = props.get("Name", dbus.String(
                        peripheral.address.replace(":", "-")))
            self.change(obj, iface, {name: value})
        call.ok()

    # ---- registrations bluetoothctl and desktops make: accepted

    AGENT_CAPABILITIES = ("", "DisplayOnly", "DisplayYesNo", "KeyboardOnly",
                          "NoInputNoOutput", "KeyboardDisplay")

    def m_AgentManager1_RegisterAgent(self, call, _obj, agent, capability):
        agents = self.__dict__.setdefault("agents", {})
        if capability not in self.AGENT_CAPABILITIES:
            raise Failure(E + "InvalidArguments",
                          "Invalid arguments in method call")
        if call.sender in agents:
            raise Failure(E + "AlreadyExists", "Already Exists")
        agents[call.sender] = str(agent)
        call.ok()

    def m_AgentManager1_UnregisterAgent(self, call, _obj, agent):
        agents = self.__dict__.setdefault("agents", {})
        if agents.get(call.sender) != str(agent):
            raise Failure(E + "DoesNotExist", "Does Not Exist")
        del agents[call.sender]
        call.ok()

    def m_AgentManager1_RequestDefaultAgent(self, call, _obj, agent):
        if self.__dict__.setdefault("agents", {}).get(call.sender) != str(agent):
            raise Failure(E + "DoesNotExist", "Does Not Exist")
        call.ok()

    def m_ProfileManager1_RegisterProfile(self, call, _obj, _profile, _opts):
        call.ok()

    def m_ProfileManager1_UnregisterProfile(self, call, _obj, _profile):
        call.ok()

    def m_GattManager1_RegisterApplication(self, call, _obj, _app, _opts):
        call.ok()

    def m_GattManager1_UnregisterApplication(self, call, _obj, _app):
        call.ok()

    def m_LEAdvertisingManager1_RegisterAdvertisement(self, call, _obj, _adv,
                                                      _opts):
        call.ok()

    def m_LEAdvertisingManager1_UnregisterAdvertisement(self, call, _obj,
                                                        _adv):
        call.ok()

    # ---- Adapter1

    def adapter_of(self, path):
        for a in self.adapters.values():
            if path == a.path or path.startswith(a.path + "/"):
                return a
        raise Failure(UNKNOWN_OBJECT, "No such object %s" % path)

    def powered(self, adapter):
        return bool(adapter.obj.ifaces[ADAPTER]["Powered"])

    def m_Adapter1_StartDiscovery(self, call, obj):
        adapter = self.adapters[obj.path]
        if not self.powered(adapter):
            raise Failure(E + "NotReady", "Resource Not Ready")
        if call.sender in adapter.sessions:
            raise Failure(E + "InProgress", "Operation already in progress")
        adapter.sessions.add(call.sender)
        call.ok()
        self.change(obj, ADAPTER, {"Discovering": dbus.Boolean(True)})

    def m_Adapter1_StopDiscovery(self, call, obj):
        adapter = self.adapters[obj.path]
        if call.sender not in adapter.sessions:
            raise Failure(E + "Failed", "No discovery started")
        call.ok()
        self.end_session(adapter.sessions, call.sender, obj, ADAPTER,
                         "Discovering", lambda: self.discovery_ended(adapter))

    def end_session(self, sessions, client, obj, iface, flag, ended=None):
        """Ends `client`'s session; the last one ending turns `flag` off."""
        if client not in sessions:
            return
        sessions.discard(client)
        if not sessions and obj is not None:
            self.change(obj, iface, {flag: dbus.Boolean(False)})
            if ended is not None:
                ended()

    def discovery_ended(self, adapter):
        """What was seen during discovery is no longer current: bluetoothd
        drops the devices' RSSI and TxPower."""
        for p in adapter.peripherals.values():
            if p.obj is not None:
                self.invalidate(p.obj, DEVICE, ["RSSI", "TxPower"])

    def m_Adapter1_SetDiscoveryFilter(self, call, obj, options):
        adapter = self.adapters[obj.path]
        invalid = Failure(E + "InvalidArguments",
                          "Invalid arguments in method call")
        parsed = {}
        for key, value in options.items():
            if key not in DISCOVERY_FILTER or \
                    dbus_signature(value) != DISCOVERY_FILTER[key]:
                raise invalid
            parsed[str(key)] = value
        if parsed.get("Transport", "auto") not in ("auto", "bredr", "le"):
            raise invalid
        if "UUIDs" in parsed:
            try:
                parsed["UUIDs"] = [full_uuid(u) for u in parsed["UUIDs"]]
            except Failure:
                raise invalid
        if parsed:
            adapter.filters[call.sender] = parsed
        else:
            adapter.filters.pop(call.sender, None)
        call.ok()

    def m_Adapter1_GetDiscoveryFilters(self, call, _obj):
        call.ok("as", dbus.Array(list(DISCOVERY_FILTER), signature="s"))

    def m_Adapter1_RemoveDevice(self, call, obj, device):
        adapter = self.adapters[obj.path]
        peripheral = self.exported_peripheral(adapter, str(device))
        if peripheral is None:
            raise Failure(E + "DoesNotExist", "Does Not Exist")
        self.vanish(peripheral)
        call.ok()

    def m_Adapter1_ConnectDevice(self, call, obj, options):
        adapter = self.adapters[obj.path]
        invalid = Failure(E + "InvalidArguments",
                          "Invalid arguments in method call")
        address = options.get("Address")
        if not isinstance(address, str) or len(address) != 17:
            raise invalid
        address = address.upper()
        # Without an address type bluetoothd pages over BR/EDR, which an LE
        # peripheral never answers.
        kind = options.get("AddressType", "BR/EDR")
        if kind not in ("public", "random", "BR/EDR"):
            raise invalid
        if not self.powered(adapter):
            raise Failure(E + "NotReady", "Resource Not Ready")
        peripheral = adapter.peripherals.get(address)
        known = peripheral is not None and peripheral.obj is not None
        # Up to 5.68 a device bluetoothd knows is refused.
        if known and not self.since(5, 69):
            raise Failure(E + "AlreadyExists", "Already Exists")
        if known and (peripheral.connected() or peripheral.connecting):
            raise Failure("org.bluez.Failed", "")
        if peripheral is None:
            peripheral = Peripheral(adapter, address)
            peripheral.in_range = False
            adapter.peripherals[address] = peripheral
        peripheral.connect_type = "public" if kind == "BR/EDR" else kind
        # The device object comes with the link; the call is answered once
        # it is up, services resolve afterwards.
        self.connect(peripheral, call, reply=("o", dbus.ObjectPath(
            peripheral.path)), temporary=not known, early=True,
            bredr=kind == "BR/EDR")

    def set_power(self, adapter, on, state=None):
        obj = adapter.obj
        if state is None:
            state = "on" if on else "off"
        was_discovering = bool(obj.ifaces[ADAPTER]["Discovering"])
        if not on:
            for p in adapter.peripherals.values():
                if p.connecting is not None:
                    self.abort_connect(p)
                if p.connected():
                    self.drop_link(p, "org.bluez.Reason.Local",
                                   "Connection terminated by local host")
            if adapter.sessions:
                adapter.sessions.clear()
        props = {"Powered": dbus.Boolean(on), "PowerState": dbus.String(state)}
        if not on:
            props["Discovering"] = dbus.Boolean(False)
        self.change(obj, ADAPTER, props)
        if was_discovering and not on:
            self.discovery_ended(adapter)

    # ---- Device1

    def peripheral_at(self, path):
        adapter = self.adapter_of(path)
        for p in adapter.peripherals.values():
            if p.path == path:
                return p
        raise control_error("no peripheral at %s" % path)

    def exported_peripheral(self, adapter, path):
        for p in adapter.peripherals.values():
            if p.path == path and p.obj is not None:
                return p
        return None

    def m_Device1_Connect(self, call, obj):
        peripheral = self.peripheral_at(obj.path)
        if not self.powered(peripheral.adapter):
            raise Failure(E + "NotReady", "Resource Not Ready")
        if peripheral.connecting is not None or \
                self.held_connect(peripheral) is not None:
            raise Failure(E + "InProgress", "In Progress")
        if peripheral.connected():
            call.ok()
            return
        self.connect(peripheral, call, reply=("",))

    def held_connect(self, peripheral, exclude=None):
        for c in self.held:
            if c is not exclude and c.msg.get_member() in \
                    ("Connect", "ConnectDevice") and \
                    c.msg.get_path() in (peripheral.path,
                                         peripheral.adapter.path):
                if c.msg.get_member() == "Connect" or \
                        str(c.msg.get_args_list()[0].get("Address", "")) \
                        .upper() == peripheral.address:
                    return c
        return None

    def connect(self, peripheral, call, reply, temporary=False, early=False,
                bredr=False):
        """The link comes up (Connected), the GATT database is exported,
        services resolve, then the call is answered (`early`: as soon as the
        link is up). Unreachable: the call fails after the connection
        timeout."""
        peripheral.connecting = (call, reply, temporary, early)
        if bredr or not (peripheral.reachable and peripheral.in_range):
            # From 5.62 bluetoothd names the failure; before, the errno.
            if self.since(5, 62):
                error = PAGE_TIMEOUT if bredr else LE_ABORT
            else:
                error = "Host is down" if bredr else \
                    "Software caused connection abort"
            self.later(peripheral, peripheral.connect_timeout_ms,
                       lambda: self.connect_failed(peripheral, error))
            return
        self.later(peripheral, 0, lambda: self.link_up(peripheral))

    def later(self, peripheral, ms, fn):
        def fire():
            peripheral.timers.remove(source[0])
            fn()
            return False
        source = [GLib.timeout_add(ms, fire)]
        peripheral.timers.append(source[0])

    def cancel_timers(self, peripheral):
        for t in peripheral.timers:
            GLib.source_remove(t)
        peripheral.timers = []

    def connect_failed(self, peripheral, error):
        self.cancel_timers(peripheral)
        call, _reply, _temporary, early = peripheral.connecting
        peripheral.connecting = None
        if call.msg.get_member() == "ConnectDevice":
            # device_connect_cb: this name, no message, whatever went wrong.
            call.fail("org.bluez.Failed", "")
        else:
            call.fail(E + "Failed", error)

    def abort_connect(self, peripheral):
        self.connect_failed(peripheral, self.cancelled_text())

    def link_up(self, peripheral):
        if peripheral.obj is None:
            self.export_device(peripheral, {
                "AddressType": dbus.String(peripheral.connect_type),
                "Connected": dbus.Boolean(True)})
        else:
            self.change(peripheral.obj, DEVICE,
                        {"Connected": dbus.Boolean(True)})
        call, reply, _temporary, early = peripheral.connecting
        if early:
            call.ok(*reply)
        # bluetoothd registers the objects of what it resolves at once, and
        # announces them from idle callbacks of their own, which may run
        # after the one that sets ServicesResolved: they are in
        # GetManagedObjects from now on, and announced only once resolved.
        for item in peripheral.gatt_objects():
            if item.obj is None:
                self.export_gatt(item, announce=False)
                peripheral.unannounced.append(item)
            elif isinstance(item, Characteristic) and item.notify_clients:
                # The sessions kept from before are enabled again.
                self.change(item.obj, CHAR, {"Notifying": dbus.Boolean(True)})
        self.later(peripheral, peripheral.resolve_delay_ms,
                   lambda: self.resolved(peripheral))

    def resolved(self, peripheral):
        dev = peripheral.obj
        uuids = list(dev.ifaces[DEVICE].get("UUIDs", []))
        for s in peripheral.services:
            if s.uuid not in uuids:
                uuids.append(s.uuid)
        self.change(dev, DEVICE, {
            "UUIDs": dbus.Array(uuids, signature="s"),
            "ServicesResolved": dbus.Boolean(True)})
        self.announce_gatt(peripheral)
        call, reply, _temporary, _early = peripheral.connecting
        peripheral.connecting = None
        call.ok(*reply)

    def m_Device1_Disconnect(self, call, obj):
        peripheral = self.peripheral_at(obj.path)
        held = self.held_connect(peripheral)
        if held is not None:
            self.held.remove(held)
            held.fail(E + "Failed", self.cancelled_text())
        if peripheral.connecting is not None:
            self.connect_failed(peripheral, self.cancelled_text())
        if not peripheral.connected():
            call.ok()
            return
        # bluetoothd lets the profiles go, drops the link DISCONNECT_TIMER
        # (2 s) later and answers once it is down; meanwhile the device
        # still reads connected.
        peripheral.disconnects.append(call)
        if not peripheral.disconnecting:
            peripheral.disconnecting = True
            self.later(peripheral, peripheral.adapter.disconnect_timer_ms,
                       lambda: peripheral.connected() and self.drop_link(
                           peripheral, "org.bluez.Reason.Local",
                           "Connection terminated by local host"))

    def cancelled_text(self):
        return "br-connection-canceled" if self.since(5, 62) else "Cancelled"

    def drop_link(self, peripheral, reason, message):
        if peripheral.connecting is not None:
            self.abort_connect(peripheral)
        dev = peripheral.obj
        # Device1.Disconnected(name, message) exists from 5.83 on.
        if self.since(5, 83):
            self.emit(dev.path, DEVICE, "Disconnected", "ss", reason, message)
        self.change(dev, DEVICE, {"ServicesResolved": dbus.Boolean(False),
                                  "Connected": dbus.Boolean(False)})
        peripheral.disconnecting = False
        for waiting in peripheral.disconnects:
            waiting.ok()
        peripheral.disconnects = []
        # bluetoothd keeps every client's notify sessions (and Notifying) and
        # enables them again at the next connection; without the attribute
        # cache they go with their objects.
        if not peripheral.adapter.gatt_cache:
            for item in peripheral.gatt_objects():
                if isinstance(item, Characteristic):
                    item.notify_clients.clear()
            self.unexport_gatt(peripheral.gatt_objects())

    # ---- GATT

    def gatt_item(self, path):
        adapter = self.adapter_of(path)
        for p in adapter.peripherals.values():
            for item in p.gatt_objects():
                if item.path == path:
                    return item
        raise control_error("no GATT object at %s" % path)

    def peripheral_of(self, item):
        while not isinstance(item, Service):
            item = item.char if isinstance(item, Descriptor) else item.service
        return item.peripheral

    def require_link(self, item):
        if not self.peripheral_of(item).connected():
            raise Failure(E + "Failed", "Not connected")

    @staticmethod
    def option_offset(options, length):
        # bluetoothd takes the offset as a uint16 only.
        offset = options.get("offset", 0)
        if "offset" in options and dbus_signature(offset) != "q":
            raise Failure(E + "InvalidArguments",
                          "Invalid arguments in method call")
        if int(offset) > length:
            raise att_failure(0x07)
        return int(offset)

    def held_with_peer(self, call, request_only=False):
        """The held call of the same member on the same attribute: one that
        bluetoothd is still waiting on the peer for. A write command is
        answered at once and never waits (`request_only`)."""
        for held in self.held:
            if held.msg.get_member() != call.msg.get_member() or \
                    held.msg.get_path() != call.msg.get_path():
                continue
            if request_only and self.write_kind(held) == "command":
                continue
            return held
        return None

    def write_kind(self, call):
        """"request", "command" or "reliable": what bluetoothd makes of a
        WriteValue. Before 5.51 it knows no `type` option and picks by the
        characteristic's flags, a request wherever `write` is offered."""
        value, options = call.msg.get_args_list()
        kind = options.get("type") if self.since(5, 51) else None
        if kind is not None:
            return str(kind)
        char = self.gatt_item(call.msg.get_path())
        return "request" if "write" in char.flags else "command"

    def m_GattCharacteristic1_ReadValue(self, call, obj, options):
        char = self.gatt_item(obj.path)
        self.require_link(char)
        offset = self.option_offset(options, len(char.remote_value))
        reading = self.held_with_peer(call)
        if reading is not None:
            # One read at a time with the peer: the same offset joins it.
            if int(reading.msg.get_args_list()[0].get("offset", 0)) != offset:
                raise Failure(E + "InProgress", "In Progress")
            reading.joined.append(call)
            call.entry["outcome"] = "held"
            return
        if "read" not in char.flags:
            raise att_failure(0x02)
        if char.read_error:
            raise att_failure(char.read_error)
        # The value is stored and announced, flushed, before the reply goes.
        self.change(obj, CHAR, {"Value": _bytes(char.remote_value, "Value")},
                    always=("Value",))
        value = dbus.Array([dbus.Byte(b) for b in char.remote_value[offset:]],
                           signature="y")
        call.ok("ay", value)

    def m_GattCharacteristic1_WriteValue(self, call, obj, value, options):
        char = self.gatt_item(obj.path)
        self.require_link(char)
        # A write request with the peer refuses every other write, a
        # command too.
        if self.held_with_peer(call, request_only=True) is not None:
            raise Failure(E + "InProgress", "In Progress")
        kind = options.get("type") if self.since(5, 51) else None
        if kind is not None and (dbus_signature(kind) != "s" or kind not in (
                "request", "command", "reliable")):
            raise Failure(E + "InvalidArguments",
                          "Invalid arguments in method call")
        offset = self.option_offset(options, len(char.remote_value))
        if self.service_of(char).uuid in self.claimed:
            raise Failure(E + "NotAuthorized", "Operation Not Authorized")
        if kind in (None, "request") and "write" in char.flags:
            pass
        elif kind in (None, "command") and \
                "write-without-response" in char.flags:
            pass
        else:
            raise Failure(E + "NotSupported", "Operation is not supported")
        if char.write_error and self.write_kind(call) != "command":
            raise att_failure(char.write_error)
        char.remote_value = char.remote_value[:offset] + [int(b) for b in value]
        call.ok()

    def m_GattCharacteristic1_StartNotify(self, call, obj):
        char = self.gatt_item(obj.path)
        if not char.can_notify():
            raise Failure(E + "NotSupported", "Operation is not supported")
        if self.peripheral_of(char).disconnecting and self.since(5, 56):
            raise Failure(E + "NotConnected", "Not Connected")
        # Without a link the session waits for the next connection.
        first = not char.notify_clients
        char.notify_clients.add(call.sender)
        call.ok()
        if first and self.peripheral_of(char).connected():
            self.change(obj, CHAR, {"Notifying": dbus.Boolean(True)})

    def m_GattCharacteristic1_StopNotify(self, call, obj):
        char = self.gatt_item(obj.path)
        if call.sender not in char.notify_clients:
            raise Failure(E + "Failed", "No notify session started")
        call.ok()
        self.end_session(char.notify_clients, call.sender, obj, CHAR,
                         "Notifying")

    def m_GattDescriptor1_ReadValue(self, call, obj, options):
        desc = self.gatt_item(obj.path)
        self.require_link(desc)
        bits = 0
        if desc.char.notify_clients:
            bits = 1 if "notify" in desc.char.flags else 2
        value = [bits, 0]
        offset = self.option_offset(options, len(value))
        call.ok("ay", _bytes(value[offset:], "Value"))
        self.change(obj, DESC, {"Value": _bytes(value, "Value")},
                    always=("Value",))

    def m_GattDescriptor1_WriteValue(self, call, obj, _value, _options):
        desc = self.gatt_item(obj.path)
        self.require_link(desc)
        raise Failure(E + "NotPermitted", "Write not permitted")

    def service_of(self, item):
        while not isinstance(item, Service):
            item = item.char if isinstance(item, Descriptor) else item.service
        return item

    def announce_gatt(self, peripheral):
        for item in peripheral.unannounced:
            if item.obj is not None and self.objects.get(item.obj.path) is item.obj:
                self.emit("/", OBJECT_MANAGER, "InterfacesAdded", "oa{sa{sv}}",
                          dbus.ObjectPath(item.obj.path), item.obj.managed())
        peripheral.unannounced = []

    def export_gatt(self, item, announce=True):
        if self.service_of(item).uuid in self.claimed and not self.since(5, 80):
            return  # bluetoothd's own profile holds it
        if isinstance(item, Service):
            props = {"UUID": dbus.String(item.uuid),
                     "Primary": dbus.Boolean(item.primary),
                     "Device": dbus.ObjectPath(item.peripheral.path),
                     "Includes": dbus.Array([], signature="o"),
                     "Handle": dbus.UInt16(item.handle)}
            item.obj = Obj(item.path, {SERVICE: props})
        elif isinstance(item, Characteristic):
            props = {"UUID": dbus.String(item.uuid),
                     "Service": dbus.ObjectPath(item.service.path),
                     "Flags": dbus.Array(item.flags, signature="s"),
                     "Handle": dbus.UInt16(item.handle + 1),
                     "MTU": dbus.UInt16(item.service.peripheral.mtu)}
            if item.can_notify():
                props["Notifying"] = dbus.Boolean(False)
            item.obj = Obj(item.path, {CHAR: props})
        else:
            props = {"UUID": dbus.String(item.uuid),
                     "Characteristic": dbus.ObjectPath(item.char.path),
                     "Flags": dbus.Array([], signature="s"),
                     "Handle": dbus.UInt16(item.handle)}
            item.obj = Obj(item.path, {DESC: props})
        self.export(item.obj, announce)

    def unexport_gatt(self, items):
        for item in reversed(list(items)):
            if item.obj is not None:
                self.unexport(item.obj)
                item.obj = None

    # ---- devices in the world

    def export_device(self, peripheral, props):
        adapter = peripheral.adapter
        dashed = peripheral.address.replace(":", "-")
        base = {"Address": dbus.String(peripheral.address),
                "AddressType": dbus.String("public"),
                "Alias": dbus.String(dashed),
                "Paired": dbus.Boolean(False), "Bonded": dbus.Boolean(False),
                "Trusted": dbus.Boolean(False), "Blocked": dbus.Boolean(False),
                "WakeAllowed": dbus.Boolean(False),
                "LegacyPairing": dbus.Boolean(False),
                "Connected": dbus.Boolean(False),
                "UUIDs": dbus.Array([], signature="s"),
                "Adapter": dbus.ObjectPath(adapter.path),
                "ServicesResolved": dbus.Boolean(False)}
        base.update(props)
        if "Name" in props and "Alias" not in props:
            base["Alias"] = props["Name"]
        peripheral.alias_set = "Alias" in props
        peripheral.obj = Obj(peripheral.path, {DEVICE: base})
        self.export(peripheral.obj)

    def remove_device(self, peripheral):
        self.cancel_timers(peripheral)
        self.unexport_gatt(peripheral.gatt_objects())
        if peripheral.obj is not None:
            self.unexport(peripheral.obj)
            peripheral.obj = None

    def vanish(self, peripheral):
        if peripheral.connecting is not None:
            self.abort_connect(peripheral)
        if peripheral.connected():
            self.drop_link(peripheral, "org.bluez.Reason.Local",
                           "Connection terminated by local host")
        self.remove_device(peripheral)
        peripheral.in_range = False

    def passes_filter(self, adapter, rssi, uuids):
        if not adapter.sessions:
            return False
        for sender in adapter.sessions:
            f = adapter.filters.get(sender, {})
            if f.get("Transport", "auto") == "bredr":
                continue
            if "RSSI" in f and rssi < int(f["RSSI"]):
                continue
            if f.get("UUIDs") and not set(f["UUIDs"]) & set(uuids):
                continue
            return True
        return False

    def duplicates_wanted(self, adapter):
        return any(bool(adapter.filters.get(s, {}).get("DuplicateData", False))
                   for s in adapter.sessions)

    def rssi_threshold_applies(self, adapter):
        return not any(s in adapter.filters for s in adapter.sessions)

    def advertise(self, adapter, address, rssi, props):
        peripheral = self.peripheral(adapter, address)
        peripheral.in_range = True
        if not (self.powered(adapter) and
                adapter.obj.ifaces[ADAPTER]["Discovering"]):
            return "/"
        known = peripheral.obj.ifaces[DEVICE] if peripheral.obj else {}
        uuids = list(known.get("UUIDs", []))
        for u in props.get("UUIDs", []):
            if u not in uuids:
                uuids.append(u)
        if not self.passes_filter(adapter, rssi, uuids):
            return "/"
        update = dict(props)
        update["RSSI"] = dbus.Int16(rssi)
        if "RSSI" in known and self.rssi_threshold_applies(adapter) and \
                abs(rssi - int(known["RSSI"])) < RSSI_DELTA:
            del update["RSSI"]
        if "UUIDs" in props:
            update["UUIDs"] = dbus.Array(uuids, signature="s")
        for key, sig in (("ManufacturerData", "qv"), ("ServiceData", "sv")):
            if key in props:
                merged = dict(known.get(key, {}))
                merged.update(props[key])
                update[key] = dbus.Dictionary(merged, signature=sig)
        if peripheral.obj is None:
            self.export_device(peripheral, update)
            return peripheral.path
        if "Name" in props and not peripheral.alias_set:
            update["Alias"] = props["Name"]
        always = [k for k in ("ManufacturerData", "ServiceData")
                  if k in props and self.duplicates_wanted(adapter)]
        self.change(peripheral.obj, DEVICE, update, always=always)
        return peripheral.path

    def peripheral(self, adapter, address):
        address = address.upper()
        if len(address) != 17 or address.count(":") != 5:
            raise control_error("not an address: %s" % address)
        if address not in adapter.peripherals:
            adapter.peripherals[address] = Peripheral(adapter, address)
        return adapter.peripherals[address]

    # ---- clients leaving the bus

    def on_name_owner_changed(self, name, _old, new):
        if new or not name.startswith(":"):
            return
        for adapter in self.adapters.values():
            adapter.filters.pop(name, None)
            self.end_session(adapter.sessions, name, adapter.obj, ADAPTER,
                             "Discovering",
                             lambda a=adapter: self.discovery_ended(a))
            for p in adapter.peripherals.values():
                for item in p.gatt_objects():
                    if isinstance(item, Characteristic):
                        self.end_session(item.notify_clients, name, item.obj,
                                         CHAR, "Notifying")

    # ---- the control interface

    def on_control(self, conn, msg):
        if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return
        call = Call(conn, msg, None)
        member = msg.get_member()
        handler = getattr(self, "c_" + member, None)
        if msg.get_path() != CONTROL_PATH or handler is None or \
                msg.get_interface() not in (None, CONTROL):
            call.fail(UNKNOWN_METHOD, "no control method %s" % member)
            return
        try:
            handler(call, *msg.get_args_list())
        except Failure as f:
            call.fail(f.name, f.text)
        except Exception:
            traceback.print_exc()
            call.fail(CONTROL_ERROR,
                      traceback.format_exc().splitlines()[-1])

    def direct(self, member, *args):
        """A control call from inside the mock (a scenario); returns the
        reply's values, raises Failure as the call would answer."""
        box = Direct()
        getattr(self, "c_" + member)(box, *args)
        return box.values

    def control_adapter(self, path):
        if path not in self.adapters:
            raise control_error("no adapter %s" % path)
        return self.adapters[path]

    def c_AddAdapter(self, call, ident, props):
        adapter = Adapter(str(ident))
        if adapter.path in self.adapters:
            raise control_error("adapter %s exists" % adapter.path)
        given = coerce_props(ADAPTER, props)
        number = int(ident[3:]) if ident[3:].isdigit() else 0
        base = {"Address": dbus.String("00:1A:7D:DA:71:%02X" % number),
                "AddressType": dbus.String("public"),
                "Name": dbus.String("vora-mock"),
                "Alias": dbus.String("vora-mock"),
                "Class": dbus.UInt32(0x0c010c),
                "Powered": dbus.Boolean(True), "PowerState": dbus.String("on"),
                "Discoverable": dbus.Boolean(False),
                "DiscoverableTimeout": dbus.UInt32(180),
                "Pairable": dbus.Boolean(True), "Connectable": dbus.Boolean(True),
                "PairableTimeout": dbus.UInt32(0),
                "Discovering": dbus.Boolean(False),
                "UUIDs": dbus.Array([], signature="s"),
                "Modalias": dbus.String("usb:v1D6Bp0246d0548"),
                "Roles": dbus.Array(["central", "peripheral"], signature="s"),
                "Manufacturer": dbus.UInt16(2), "Version": dbus.Byte(9)}
        base.update(given)
        self.settle_power(base, given)
        adv = {"ActiveInstances": dbus.Byte(0),
               "SupportedInstances": dbus.Byte(5),
               "SupportedIncludes": dbus.Array(
                   ["tx-power", "appearance", "local-name"], signature="s"),
               "SupportedSecondaryChannels": dbus.Array([], signature="s")}
        adapter.obj = Obj(adapter.path, {ADAPTER: base, GATT_MANAGER: {},
                                         ADV_MANAGER: adv})
        self.adapters[adapter.path] = adapter
        self.export(adapter.obj)
        call.ok("o", dbus.ObjectPath(adapter.path))

    @staticmethod
    def settle_power(props, given):
        """Powered and PowerState tell the same story."""
        if "PowerState" in given:
            props["Powered"] = dbus.Boolean(given["PowerState"] == "on")
        elif "Powered" in given:
            props["PowerState"] = dbus.String(
                "on" if given["Powered"] else "off")

    def c_RemoveAdapter(self, call, path):
        adapter = self.control_adapter(str(path))
        for p in adapter.peripherals.values():
            if p.connecting is not None:
                self.abort_connect(p)
            self.remove_device(p)
        del self.adapters[adapter.path]
        self.unexport(adapter.obj)
        call.ok()

    def c_SetProperties(self, call, path, iface, props):
        path, iface = str(path), str(iface)
        obj = self.objects.get(path)
        if obj is None or iface not in obj.ifaces or iface not in SCHEMA:
            raise control_error("no %s at %s" % (iface, path))
        given = coerce_props(iface, props)
        if iface == ADAPTER and ({"Powered", "PowerState"} & set(given)):
            settled = dict(given)
            self.settle_power(settled, given)
            rest = {k: v for k, v in given.items()
                    if k not in ("Powered", "PowerState")}
            if rest:
                self.change(obj, ADAPTER, rest)
            if "PowerState" not in given and \
                    bool(given["Powered"]) != bool(obj.ifaces[ADAPTER]["Powered"]):
                # Powered set as a client sets it (bluetoothctl power off):
                # PowerState passes through off-enabling / on-disabling.
                self.change(obj, ADAPTER, {"PowerState": dbus.String(
                    "off-enabling" if given["Powered"] else "on-disabling")})
            self.set_power(self.adapters[path], bool(settled["Powered"]),
                           str(settled["PowerState"]))
        else:
            self.change(obj, iface, given)
        call.ok()

    def c_InvalidateProperties(self, call, path, iface, names):
        obj = self.objects.get(str(path))
        if obj is None or str(iface) not in obj.ifaces:
            raise control_error("no %s at %s" % (iface, path))
        self.invalidate(obj, str(iface), [str(n) for n in names])
        call.ok()

    def c_AddDevice(self, call, adapter_path, address, props):
        adapter = self.control_adapter(str(adapter_path))
        peripheral = self.peripheral(adapter, str(address))
        if peripheral.obj is not None:
            raise control_error("device %s exists" % peripheral.path)
        given = coerce_props(DEVICE, props)
        if {"Connected", "ServicesResolved"} & set(given):
            raise control_error("a known device starts without a link; "
                                "connect it through Device1.Connect")
        peripheral.in_range = True
        self.export_device(peripheral, given)
        call.ok("o", dbus.ObjectPath(peripheral.path))

    def c_Advertise(self, call, adapter_path, address, rssi, props):
        adapter = self.control_adapter(str(adapter_path))
        given = coerce_props(DEVICE, props)
        allowed = {"Name", "AddressType", "UUIDs", "ManufacturerData",
                   "ServiceData", "TxPower", "Appearance", "Icon", "Class",
                   "AdvertisingFlags"}
        if set(given) - allowed:
            raise control_error("not in an advertisement: %s"
                                % sorted(set(given) - allowed))
        rssi = coerce("n", rssi, "rssi")
        call.ok("o", dbus.ObjectPath(
            self.advertise(adapter, str(address), int(rssi), given)))

    def c_SetBehaviour(self, call, path, options):
        path = str(path)
        if path in self.adapters:
            adapter = self.adapters[path]
            keys = {"ConnectDevice": "offer_connect_device",
                    "GattCache": "gatt_cache",
                    "DisconnectTimerMs": "disconnect_timer_ms"}
            target = adapter
        elif path.rsplit("/", 1)[-1].startswith("char"):
            target = self.gatt_item(path)
            keys = {"ReadError": "read_error", "WriteError": "write_error"}
        else:
            target = self.peripheral_at(path)
            keys = {"Reachable": "reachable",
                    "ConnectTimeoutMs": "connect_timeout_ms",
                    "ResolveDelayMs": "resolve_delay_ms", "Mtu": "mtu"}
        for key, value in options.items():
            if key not in keys:
                raise control_error("no behaviour %s here" % key)
            if key.endswith("Ms") or key == "Mtu":
                value = int(coerce("u", value, key))
            elif key.endswith("Error"):
                value = int(coerce("y", value, key))
            else:
                value = bool(coerce("b", value, key))
            setattr(target, keys[key], value)
        call.ok()

    def c_AddService(self, call, device_path, uuid, primary):
        device_path = str(device_path)
        adapter = self.adapter_of(device_path)
        address = device_path.rsplit("/dev_", 1)[-1].replace("_", ":")
        peripheral = self.peripheral(adapter, address)
        if peripheral.path != device_path:
            raise control_error("not a device path: %s" % device_path)
        service = Service(peripheral, peripheral.next_handle, full_uuid(uuid),
                          bool(primary))
        peripheral.next_handle += 1
        peripheral.services.append(service)
        self.export_if_resolved(peripheral, [service])
        call.ok("o", dbus.ObjectPath(service.path))

    def c_AddCharacteristic(self, call, service_path, uuid, flags, value):
        service = self.gatt_item(str(service_path))
        if not isinstance(service, Service):
            raise control_error("not a service: %s" % service_path)
        peripheral = service.peripheral
        char = Characteristic(service, peripheral.next_handle, full_uuid(uuid),
                              [str(f) for f in flags],
                              [int(b) for b in value])
        peripheral.next_handle += 2
        service.chars.append(char)
        added = [char]
        if char.can_notify():
            desc = Descriptor(char, peripheral.next_handle, CCCD)
            peripheral.next_handle += 1
            char.descriptors.append(desc)
            added.append(desc)
        self.export_if_resolved(peripheral, added)
        call.ok("o", dbus.ObjectPath(char.path))

    def export_if_resolved(self, peripheral, items):
        if peripheral.obj is not None and \
                peripheral.obj.ifaces[DEVICE]["ServicesResolved"]:
            for item in items:
                self.export_gatt(item)

    def c_SetRemoteValue(self, call, path, value):
        char = self.gatt_item(str(path))
        if not isinstance(char, Characteristic):
            raise control_error("not a characteristic: %s" % path)
        char.remote_value = [int(b) for b in value]
        call.ok()

    def c_RemoveObject(self, call, path):
        item = self.gatt_item(str(path))
        if isinstance(item, Service):
            item.peripheral.services.remove(item)
            removed = [item] + [x for c in item.chars
                                for x in [c] + c.descriptors]
        elif isinstance(item, Characteristic):
            item.service.chars.remove(item)
            removed = [item] + item.descriptors
        else:
            raise control_error("descriptors stay with their characteristic")
        self.unexport_gatt(removed)
        call.ok()

    def c_Notify(self, call, path, value):
        char = self.gatt_item(str(path))
        if not isinstance(char, Characteristic):
            raise control_error("not a characteristic: %s" % path)
        char.remote_value = [int(b) for b in value]
        delivered = bool(char.notify_clients) and char.obj is not None and \
            self.peripheral_of(char).connected()
        if delivered:
            self.change(char.obj, CHAR, {"Value": _bytes(value, "Value")},
                        always=("Value",))
        call.ok("b", dbus.Boolean(delivered))

    def c_Disconnect(self, call, path, reason, message):
        peripheral = self.peripheral_at(str(path))
        if not peripheral.connected():
            raise control_error("%s is not connected" % path)
        self.drop_link(peripheral, str(reason), str(message))
        call.ok()

    def c_Vanish(self, call, path):
        peripheral = self.peripheral_at(str(path))
        self.vanish(peripheral)
        call.ok()

    def c_FailNext(self, call, member, path, name, message):
        self.fail_next.append([str(member), str(path), str(name), str(message)])
        call.ok()

    def c_HoldNext(self, call, member, path):
        self.hold_next.append([str(member), str(path)])
        call.ok()

    def c_Release(self, call, member, path, name, message):
        for held in self.held:
            if self.matches(held.msg, str(member), str(path)):
                self.held.remove(held)
                if name:
                    held.fail(str(name), str(message))
                else:
                    self.run(held)
                call.ok("b", dbus.Boolean(True))
                return
        call.ok("b", dbus.Boolean(False))

    def c_CallLog(self, call):
        rows = dbus.Array([dbus.Struct(
            (dbus.ObjectPath(e["path"]), e["interface"], e["member"],
             e["signature"], e["args"], e["outcome"]), signature="osssss")
            for e in self.log], signature="(osssss)")
        call.ok("a(osssss)", rows)

    def c_ClearCallLog(self, call):
        self.log = []
        call.ok()

    def c_Quit(self, call):
        # bluetoothd stopping powers its adapters off (their links end
        # first, then Powered goes false), then removes them, and with them
        # every object, before it leaves the bus.
        for adapter in list(self.adapters.values()):
            if adapter.obj.ifaces[ADAPTER]["Powered"]:
                self.set_power(adapter, False)
        for path in list(self.adapters):
            self.c_RemoveAdapter(Direct(), path)
        self.bus.flush()
        call.ok()
        self.control.flush()
        self.loop.quit()


def dbus_signature(value):
    """The D-Bus type a received value arrived with."""
    if isinstance(value, dbus.Boolean):
        return "b"
    for cls, sig in ((dbus.Byte, "y"), (dbus.Int16, "n"), (dbus.UInt16, "q"),
                     (dbus.Int32, "i"), (dbus.UInt32, "u"), (dbus.Int64, "x"),
                     (dbus.UInt64, "t"), (dbus.Double, "d"),
                     (dbus.ObjectPath, "o"), (dbus.Signature, "g"),
                     (dbus.String, "s")):
        if isinstance(value, cls):
            return sig
    if isinstance(value, dbus.Array):
        return "a" + (value.signature or "")
    if isinstance(value, dbus.Dictionary):
        return "a{" + (value.signature or "") + "}"
    if isinstance(value, dbus.Struct):
        return "(" + "".join(dbus_signature(v) for v in value) + ")"
    return "?"


def split_signature(sig):
    """Splits a signature into its complete types."""
    out, i = [], 0
    while i < len(sig):
        j = i
        depth = 0
        while True:
            c = sig[j]
            if c in "({":
                depth += 1
            elif c in ")}":
                depth -= 1
            j += 1
            if c != "a" and depth == 0:
                break
        out.append(sig[i:j])
        i = j
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True)
    parser.add_argument("--ready-fd", type=int)
    parser.add_argument("--scenario", help="a world to start with (scenarios.py)")
    parser.add_argument("--version", default=DEFAULT_VERSION,
                        help="the BlueZ release to behave as (5.50 ... 5.87)")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    mock = Mock(args.address, loop, args.version)
    if args.scenario:
        import scenarios
        scenarios.start(args.scenario, mock)
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, loop.quit)
    if args.ready_fd is not None:
        os.write(args.ready_fd, b"ready\n")
        os.close(args.ready_fd)
    loop.run()


if __name__ == "__main__":
    sys.exit(main())

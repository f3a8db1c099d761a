"""Worlds the mock starts with when no test drives it (--scenario NAME), for
whole-program runs such as the engine with the BlueZ build.

heart-rate: the demo's radio world on BlueZ's terms. hci0 on; advertising
every 100 ms while discovering: a heart-rate strap (180D: 2A37 notify, 2A38
read; 180F: 2A19 read/notify), a thermometer with a 128-bit service whose
name only its scan response carries (its calibration characteristic wants a
bonded link: reads fail with ATT error 0x05) and a non-connectable beacon;
the strap notifies a measurement every 500 ms while subscribed.
"""

import math

from gi.repository import GLib

STRAP = "C4:7F:51:2A:9E:01"
THERMOMETER = "D2:11:9C:40:7B:3E"
BEACON = "E8:5B:00:C1:33:90"
THERMOMETER_SERVICE = "7a1e0000-5c1d-4b9e-9c0f-3d2b8e6f1a00"
TEMPERATURE = "7a1e0001-5c1d-4b9e-9c0f-3d2b8e6f1a00"
CALIBRATION = "7a1e0002-5c1d-4b9e-9c0f-3d2b8e6f1a00"
TEST_COMPANY = 0xFFFF  # reserved by the Bluetooth SIG for tests
INSUFFICIENT_AUTHENTICATION = 0x05


def rate_at(beat):
    """A resting heart rate that drifts a little."""
    return 72 + int(round(9.0 * math.sin(beat * 0.45)))


def measurement(beat):
    """Every third measurement in the two-byte form, as straps send it."""
    bpm = rate_at(beat)
    contact_detected = 0x06
    if beat % 3 == 2:
        return [contact_detected | 0x01, bpm & 0xFF, bpm >> 8]
    return [contact_detected, bpm]


def device(adapter, address):
    return adapter + "/dev_" + address.replace(":", "_")


def heart_rate(mock):
    hci0 = str(mock.direct("AddAdapter", "hci0", {})[0])

    strap = device(hci0, STRAP)
    heart = str(mock.direct("AddService", strap, "180d", True)[0])
    rate = str(mock.direct("AddCharacteristic", heart, "2a37", ["notify"], [])[0])
    mock.direct("AddCharacteristic", heart, "2a38", ["read"], [0x01])
    battery = str(mock.direct("AddService", strap, "180f", True)[0])
    mock.direct("AddCharacteristic", battery, "2a19", ["read", "notify"], [87])

    thermometer = device(hci0, THERMOMETER)
    sensing = str(mock.direct("AddService", thermometer, THERMOMETER_SERVICE,
                              True)[0])
    mock.direct("AddCharacteristic", sensing, TEMPERATURE, ["read", "notify"],
                [0x6C, 0x08])
    calibration = str(mock.direct("AddCharacteristic", sensing, CALIBRATION,
                                  ["read", "write"], [0x00])[0])
    mock.direct("SetBehaviour", calibration,
                {"ReadError": INSUFFICIENT_AUTHENTICATION})

    counts = {"adverts": 0, "beats": 0}

    def advertise():
        wobble = counts["adverts"] % 5
        counts["adverts"] += 1
        mock.direct("Advertise", hci0, STRAP, -58 - wobble,
                    {"AddressType": "random", "Name": "HR Strap 7",
                     "UUIDs": ["180d", "180f"]})
        mock.direct("Advertise", hci0, THERMOMETER, -71 + wobble,
                    {"AddressType": "random", "UUIDs": [THERMOMETER_SERVICE],
                     "ManufacturerData": {TEST_COMPANY: [0x01, 0x2A]}})
        mock.direct("Advertise", hci0, THERMOMETER, -72 + wobble,
                    {"Name": "Vora Thermo"})
        mock.direct("Advertise", hci0, BEACON, -80 - wobble,
                    {"AddressType": "random", "UUIDs": ["181a"],
                     "ManufacturerData": {TEST_COMPANY: [0xBE, 0xAC, 0x03]},
                     "ServiceData": {"181a": [0x64, 0x09]}})
        return True

    def beat():
        if mock.direct("Notify", rate, measurement(counts["beats"]))[0]:
            counts["beats"] += 1
        return True

    # The beacon takes no connections.
    mock.direct("Advertise", hci0, BEACON, -80, {})
    mock.direct("SetBehaviour", device(hci0, BEACON), {"Reachable": False})
    GLib.timeout_add(100, advertise)
    GLib.timeout_add(500, beat)


SCENARIOS = {"heart-rate": heart_rate}


def start(name, mock):
    if name not in SCENARIOS:
        raise SystemExit("no scenario %r (there are: %s)"
                         % (name, ", ".join(sorted(SCENARIOS))))
    SCENARIOS[name](mock)

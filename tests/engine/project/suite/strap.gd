extends RefCounted
## The simulated heart-rate strap most checks talk to, and its UUIDs in the
## form signals carry them.

const ID := "A1:B2:C3:D4:E5:F6"
const HEART_RATE := "0000180d-0000-1000-8000-00805f9b34fb"
const RATE := "00002a37-0000-1000-8000-00805f9b34fb"
const LOCATION := "00002a38-0000-1000-8000-00805f9b34fb"
const CONTROL := "00002a39-0000-1000-8000-00805f9b34fb"


## A fresh world holding the strap, advertising.
static func make(sim: Object) -> void:
	sim.reset()
	sim.add_peripheral(ID, "Vora HR", PackedStringArray(["180D"]), -58)
	sim.add_service(ID, "180D")
	sim.add_characteristic(ID, "180D", "2A37", PackedStringArray(["notify"]), PackedByteArray([0, 72]))
	sim.add_characteristic(ID, "180D", "2A38", PackedStringArray(["read"]), PackedByteArray([1]))
	sim.add_characteristic(ID, "180D", "2A39", PackedStringArray(["write", "write_no_response"]))
	sim.start_advertising(ID, 20)

extends "res://lib/scenario.gd"
## Every error a GATT server of bluetoothd can answer with, for a read and
## for a write: the text the script gets. The strap's characteristics
## 7e5700NN answer each read and write with one error (peripheral.py);
## bluetoothd turns it into an ATT error over the air, and the central's
## bluetoothd into a D-Bus error again, which the library must tell in its
## own words.

## characteristic -> [what the server answers, text of a read, text of a write]
## bluetoothd answers an ATT 0x06 with the NotSupported it also gives for a
## characteristic without the property asked, so the library says what is
## known, "not supported", and names no code.
const EXPECTED := {
	"7e570010-7e57-4e57-8e57-7e577e577e57": ["NotPermitted", "att 0x02 read not permitted", "att 0x03 write not permitted"],
	"7e570011-7e57-4e57-8e57-7e577e577e57": ["NotAuthorized", "att 0x08 insufficient authorization", "att 0x08 insufficient authorization"],
	"7e570012-7e57-4e57-8e57-7e577e577e57": ["InvalidOffset", "att 0x07 invalid offset", "att 0x07 invalid offset"],
	"7e570013-7e57-4e57-8e57-7e577e577e57": ["InvalidValueLength", "att 0x0d invalid attribute value length", "att 0x0d invalid attribute value length"],
	"7e570014-7e57-4e57-8e57-7e577e577e57": ["NotSupported", "not supported", "not supported"],
	"7e570015-7e57-4e57-8e57-7e577e577e57": ["Failed", "att 0x80 application error", "att 0x80 application error"],
	"7e570016-7e57-4e57-8e57-7e577e577e57": ["Failed \"0x85\"", "att 0x85 application error", "att 0x85 application error"],
	"7e570017-7e57-4e57-8e57-7e577e577e57": ["InProgress", "att 0xfe procedure already in progress", "att 0xfe procedure already in progress"],
}


func run() -> void:
	var id := await connected_strap()
	if id.is_empty():
		return
	await discover(id)
	for uuid in EXPECTED:
		var row: Array = EXPECTED[uuid]
		for kind in ["read", "write"]:
			var from := mark()
			var op: int = ble.read(id, uuid) if kind == "read" else ble.write(id, uuid, PackedByteArray([0x01]), true)
			var done := await completion(op, from)
			var want: String = row[1] if kind == "read" else row[2]
			say("%s answered with %s: the script gets '%s'" % [kind, row[0], done[1]])
			check(not done[0] and done[1] == want, "a %s answered with %s fails with '%s' (got '%s')" % [kind, row[0], want, done[1]])
			check(not "org.bluez" in done[1] and not done[1].begins_with("platform"),
					"that text is the library's, not the platform's raw one ('%s')" % done[1])
			check(values(uuid, from).is_empty(), "a failed %s gives no value" % kind)
	await disconnect_from(id)

extends Node
## Finds a heart-rate sensor, reads where it is worn and prints the beats per
## minute for a while, then lets it go. Attach to any node and run the scene.
##
## The same session as `make demo`: list what is around, pick the first device
## that offers the Heart Rate service, connect, discover, read the body sensor
## location, subscribe to the heart rate measurement, unsubscribe, disconnect.

const HEART_RATE_SERVICE := "180D"
# Signals carry UUIDs in their full lower-case form.
const HEART_RATE_MEASUREMENT := "00002a37-0000-1000-8000-00805f9b34fb"
const BODY_SENSOR_LOCATION := "00002a38-0000-1000-8000-00805f9b34fb"
const LOCATIONS := ["other", "chest", "wrist", "finger", "hand", "ear lobe", "foot"]

enum Phase { WAITING, LOOKING_AROUND, SWITCHING, SEARCHING, CONNECTING, CONNECTED, DONE }

## How long to list everything around before looking for a heart-rate sensor.
@export var look_around_seconds := 2.0
## How long to show the heart rate before disconnecting.
@export var listen_seconds := 5.0

var ble := VoraBle.new()
var phase := Phase.WAITING
var seen := {}      # device id -> name, while looking around
var pending := {}   # op id -> what the request was for


func _ready() -> void:
	ble.adapter_state_changed.connect(_on_adapter_state_changed)
	ble.device_found.connect(_on_device_found)
	ble.connection_changed.connect(_on_connection_changed)
	ble.services_discovered.connect(_on_services_discovered)
	ble.value_received.connect(_on_value_received)
	ble.op_completed.connect(_on_op_completed)
	ble.diagnostic.connect(func(text: String) -> void: print("[ble] ", text))
	ble.request_permission()


func _on_adapter_state_changed(state: int) -> void:
	match state:
		VoraBle.STATE_READY:
			if phase == Phase.WAITING:
				_look_around()
			elif phase == Phase.SWITCHING:
				# start_scan announces the state before it reports anything with
				# its new filter: reports from before this point may still come
				# from the open scan.
				phase = Phase.SEARCHING
		_:
			print(not_ready_hint(ble.get_state_name(), OS.get_name() == "Windows"))


## What the player can do about Bluetooth not being ready, by the state's name
## (get_state_name()) and the system.
static func not_ready_hint(state_name: String, windows: bool) -> String:
	match state_name:
		"no_adapter":
			return "No Bluetooth adapter: plug in a Bluetooth 4.0+ dongle"
		"powered_off":
			if windows:
				return "Bluetooth is off: turn it on in Settings > Bluetooth & devices"
			return "Bluetooth is off: bluetoothctl power on (or the desktop's Bluetooth switch)"
		"radio_disabled":
			if windows:
				return "Bluetooth is disabled: leave airplane mode, or turn it on in Settings > Bluetooth & devices"
			return "Bluetooth is blocked by rfkill: rfkill unblock bluetooth"
		"unsupported":
			if windows:
				return "No Bluetooth Low Energy here: the adapter lacks it, or Windows is older than 10 version 1709"
			return "bluetoothd is not running: systemctl status bluetooth, then sudo systemctl enable --now bluetooth"
		"unauthorized":
			if windows:
				return "Bluetooth access is turned off for apps: Settings > Privacy & security > Bluetooth"
			return "bluetoothd's D-Bus policy keeps this user out: run the game as a desktop user, or join the group the policy allows (often bluetooth)"
	return "Bluetooth is not ready (" + state_name + ")"


func _look_around() -> void:
	phase = Phase.LOOKING_AROUND
	print("Looking around for ", look_around_seconds, " s ...")
	ble.start_scan(PackedStringArray())
	await get_tree().create_timer(look_around_seconds).timeout
	print(seen.size(), " device(s) around; now looking for a heart-rate sensor")
	phase = Phase.SWITCHING
	ble.start_scan(PackedStringArray([HEART_RATE_SERVICE]))


func _on_device_found(id: String, device_name: String, rssi: int, adv: Dictionary) -> void:
	if phase == Phase.LOOKING_AROUND and not seen.has(id):
		seen[id] = device_name
		print("  %s  %-16s %4d dBm  connectable=%s" % [
			id, device_name if not device_name.is_empty() else "(no name)", rssi, adv["connectable"]])
		print("      services %s  service data %s  manufacturer %s" % [
			adv["service_uuids"], adv["service_data"].keys(), adv["manufacturer_data"].hex_encode()])
	elif phase == Phase.SEARCHING:
		# The filtered scan reports only devices that offer the Heart Rate service.
		phase = Phase.CONNECTING
		ble.stop_scan()
		print("Connecting to ", device_name, " (", id, ")")
		ble.connect_device(id)


func _on_connection_changed(id: String, connected: bool, reason: String) -> void:
	if connected:
		phase = Phase.CONNECTED
		print(id, " connected")
		# The connection discovers the services by itself; discover asks for
		# that discovery's answer and starts no second one.
		ble.discover(id)
	else:
		phase = Phase.DONE
		print(id, " disconnected: ", reason)


func _on_services_discovered(id: String, services: Array) -> void:
	for service in services:
		print("  service ", service["uuid"])
		for characteristic in service["characteristics"]:
			print("    characteristic ", characteristic["uuid"], " ", characteristic["props"])
	pending[ble.read(id, BODY_SENSOR_LOCATION)] = "read location"
	pending[ble.subscribe(id, HEART_RATE_MEASUREMENT, true)] = "subscribe"


func _on_value_received(_id: String, char_uuid: String, bytes: PackedByteArray) -> void:
	if char_uuid == BODY_SENSOR_LOCATION and bytes.size() >= 1:
		var where: int = bytes[0]
		print("Sensor worn on the ", LOCATIONS[where] if where < LOCATIONS.size() else "(reserved)")
	elif char_uuid == HEART_RATE_MEASUREMENT:
		var bpm := heart_rate_bpm(bytes)
		if bpm >= 0:
			print("Heart rate: ", bpm, " bpm")


## Heart Rate Measurement: a flags byte, then the rate as one byte, or as two
## bytes low byte first when bit 0 of the flags is set. -1 when too short.
static func heart_rate_bpm(bytes: PackedByteArray) -> int:
	if bytes.size() < 2:
		return -1
	if bytes[0] & 0x01:
		return bytes.decode_u16(1) if bytes.size() >= 3 else -1
	return bytes[1]


func _on_op_completed(id: String, op_id: int, ok: bool, error: String) -> void:
	var what: String = pending.get(op_id, "request")
	pending.erase(op_id)
	if not ok:
		print(what, " failed: ", error)
		return
	if what == "subscribe":
		await get_tree().create_timer(listen_seconds).timeout
		pending[ble.subscribe(id, HEART_RATE_MEASUREMENT, false)] = "unsubscribe"
	elif what == "unsubscribe":
		ble.disconnect_device(id)

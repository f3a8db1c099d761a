extends "res://readme_snippet.gd"
## Runs the README's "Testing without a device" lines as written (the
## script this one extends: its _init sets the virtual strap up) and then,
## once the main loop starts, does what a game's test would: finds the
## strap, connects, subscribes, and sees a heart-rate value. Quits 0 on
## success, 1 after 20 s without one.

var ble: VoraBle
var asked := false


func _initialize() -> void:
	ble = VoraBle.new()
	ble.device_found.connect(_on_found)
	ble.connection_changed.connect(func(id: String, up: bool, _reason: String) -> void:
		if up:
			ble.discover(id))
	ble.services_discovered.connect(func(id: String, _services: Array) -> void:
		ble.subscribe(id, "2A37", true))
	ble.value_received.connect(func(_id: String, _uuid: String, bytes: PackedByteArray) -> void:
		print("readme snippet: ok, value ", bytes.hex_encode())
		quit(0))
	ble.start_scan(PackedStringArray())
	create_timer(20.0).timeout.connect(func() -> void:
		print("readme snippet: no value from the virtual strap")
		quit(1))


func _on_found(id: String, _name: String, _rssi: int, _adv: Dictionary) -> void:
	if asked:
		return
	asked = true
	ble.stop_scan()
	ble.connect_device(id)

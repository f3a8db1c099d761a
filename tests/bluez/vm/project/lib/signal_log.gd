extends RefCounted
## The signals one VoraBle object emitted, as lines of text in the order it
## emitted them, one a signal: "name(arg, arg, ...)", bytes in hex and
## everything else as str() shows it. A run on the real stack saves them
## beside its recording; the replay of that recording saves its own, and
## difference() says where the two part.

var lines := PackedStringArray()
## Called with each new line as it comes, for the run's own log.
var on_line := func(_line: String) -> void: pass


func watch(ble: VoraBle) -> void:
	on_every_signal(ble, _add)


## Calls `heard` with the name and the arguments (an Array) of every signal
## `ble` emits.
static func on_every_signal(ble: VoraBle, heard: Callable) -> void:
	ble.adapter_state_changed.connect(func(s): heard.call("adapter_state_changed", [s]))
	ble.device_found.connect(func(i, n, r, a): heard.call("device_found", [i, n, r, a]))
	ble.connection_changed.connect(func(i, c, r): heard.call("connection_changed", [i, c, r]))
	ble.services_discovered.connect(func(i, s): heard.call("services_discovered", [i, s]))
	ble.value_received.connect(func(i, u, b): heard.call("value_received", [i, u, b]))
	ble.op_completed.connect(func(i, o, ok, e): heard.call("op_completed", [i, o, ok, e]))
	ble.diagnostic.connect(func(t): heard.call("diagnostic", [t]))


static func line_of(name: String, args: Array) -> String:
	var shown := []
	for a in args:
		shown.append(a.hex_encode() if a is PackedByteArray else str(a))
	return "%s(%s)" % [name, ", ".join(shown)]


func _add(name: String, args: Array) -> void:
	var line := line_of(name, args)
	lines.append(line)
	on_line.call(line)


## Writes the lines to `path`: "" or why not.
func save(path: String) -> String:
	var file := FileAccess.open(path, FileAccess.WRITE)
	if file == null:
		return "can't write %s (%s)" % [path, error_string(FileAccess.get_open_error())]
	for line in lines:
		file.store_line(line)
	return ""


## The lines a run saved; null when the file cannot be read.
static func load_lines(path: String) -> Variant:
	var file := FileAccess.open(path, FileAccess.READ)
	if file == null:
		return null
	return file.get_as_text().split("\n", false)


## "" when `expected` and `got` are the same lines, else where they part,
## with the lines around it.
static func difference(expected: PackedStringArray, got: PackedStringArray) -> String:
	var at := 0
	while at < expected.size() and at < got.size() and expected[at] == got[at]:
		at += 1
	if at == expected.size() and at == got.size():
		return ""
	var text := "they part at line %d of %d recorded, %d replayed" % [at + 1, expected.size(), got.size()]
	for i in range(maxi(0, at - 2), mini(at + 3, maxi(expected.size(), got.size()))):
		text += "\n  %3d recorded: %s\n      replayed: %s" % [i + 1,
				expected[i] if i < expected.size() else "(none)", got[i] if i < got.size() else "(none)"]
	return text


## The lines as the comparison sees them, the same for a recorded run and
## its replay: times are not in them, and two things the replay cannot
## reproduce and a script cannot lean on are put aside.
## - Diagnostics are left out: they are the platform layer's notes (here
##   bluetoothd keeping GAP for itself), not anything a device did, and
##   their texts are not stable; the virtual radio has no platform to note.
## - Answers a device owed at once come in op id order: bluetoothd answered
##   the example's subscribe before its read, asked together, while the
##   virtual radio answers in the order asked. A run of op_completed lines
##   of one device with nothing else between (a read's value stays in front
##   of its answer) is sorted by op id.
static func normalised(lines: PackedStringArray) -> PackedStringArray:
	var kept := Array(lines).filter(func(line: String) -> bool: return not line.begins_with("diagnostic("))
	var out := PackedStringArray()
	var owed := []  # the answers in a row of one device: [op id, lines]
	var owed_by := ""
	var i := 0
	while i < kept.size():
		var answer := _answer_at(kept, i)
		if answer.is_empty() or answer[0] != owed_by:
			owed.sort_custom(func(a, b): return a[0] < b[0])
			for unit in owed:
				out.append_array(unit[1])
			owed = []
			owed_by = ""
		if answer.is_empty():
			out.append(kept[i])
			i += 1
			continue
		owed_by = answer[0]
		owed.append([answer[1], answer[2]])
		i += answer[2].size()
	owed.sort_custom(func(a, b): return a[0] < b[0])
	for unit in owed:
		out.append_array(unit[1])
	return out


static func _args(line: String) -> PackedStringArray:
	return line.substr(line.find("(") + 1).split(", ")


## The answer that starts at lines[i]: [device, op id, its lines], a read's
## value with the op_completed after it, or [] when none starts there.
static func _answer_at(lines: Array, i: int) -> Array:
	var line: String = lines[i]
	if line.begins_with("op_completed("):
		return [_args(line)[0], _args(line)[1].to_int(), [line]]
	if line.begins_with("value_received(") and i + 1 < lines.size() and lines[i + 1].begins_with("op_completed(") \
			and _args(lines[i + 1])[0] == _args(line)[0]:
		return [_args(line)[0], _args(lines[i + 1])[1].to_int(), [line, lines[i + 1]]]
	return []

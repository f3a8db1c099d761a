extends RefCounted
## Every signal of one VoraBle object, in the order they arrived, with
## whether each came on the main thread. Holds no reference to the object.

var events: Array = []  # [signal name, [arguments]]
var off_main_thread := 0


func _init(ble: Object) -> void:
	for info in ClassDB.class_get_signal_list("VoraBle", true):
		ble.connect(info["name"], _record.bind(info["name"]))


func _record(...values: Array) -> void:
	var name: String = values.pop_back()
	if OS.get_thread_caller_id() != OS.get_main_thread_id():
		off_main_thread += 1
	events.append([name, values])


## Arguments of every event of this signal, oldest first.
func all(signal_name: String) -> Array:
	var out := []
	for event in events:
		if event[0] == signal_name:
			out.append(event[1])
	return out


func count(signal_name: String) -> int:
	return all(signal_name).size()


## Arguments of the op_completed of this request, or [] before it came.
func completion(op_id: int) -> Array:
	for arguments in all("op_completed"):
		if arguments[1] == op_id:
			return arguments
	return []


## Where the first event of this signal whose arguments start with `prefix` is; -1 if none.
func index_of(signal_name: String, prefix: Array = []) -> int:
	for i in events.size():
		if events[i][0] == signal_name and events[i][1].slice(0, prefix.size()) == prefix:
			return i
	return -1


func names() -> Array:
	return events.map(func(event: Array) -> String: return event[0])

extends Node
## Runs the groups of checks named after `--` on the command line (every
## group of the suite when none is named), one test function after another,
## then quits with objects still referenced from a member, a static variable
## and the engine's metadata, as a game may. Prints one line per failed
## check and a closing "vora-suite:" line that the runner reads.

const GROUPS := ["class_reference", "simulator", "flows", "bad_input", "lifetimes"]
const Keeper := preload("res://suite/keeper.gd")

var kept_by_member: Object


func _ready() -> void:
	var groups: Array = Array(OS.get_cmdline_user_args())
	if groups.is_empty():
		groups = GROUPS
	var checks := 0
	var failures := 0
	var tests := 0
	for group in groups:
		var script: GDScript = load("res://suite/%s.gd" % group)
		if script == null:
			print("vora-check FAILED: no group ", group)
			failures += 1
			continue
		for method in script.get_script_method_list():
			var name: String = method["name"]
			if not name.begins_with("test_"):
				continue
			var suite: RefCounted = script.new()
			suite.main = self
			suite.current = "%s.%s" % [group, name]
			print("vora-test: ", suite.current)
			await suite.call(name)
			checks += suite.checks
			failures += suite.failures
			tests += 1
	_keep_objects_at_quit()
	print("vora-suite: %d tests, %d checks, %d failed" % [tests, checks, failures])
	get_tree().quit(1 if failures > 0 or checks == 0 else 0)


# Objects a game still holds when it quits, each busy with a request.
func _keep_objects_at_quit() -> void:
	kept_by_member = VoraBle.new()
	Keeper.kept = VoraBle.new()
	Engine.set_meta("vora_ble_kept", VoraBle.new())
	for ble in [kept_by_member, Keeper.kept, Engine.get_meta("vora_ble_kept")]:
		ble.request_permission()
		ble.start_scan(PackedStringArray())

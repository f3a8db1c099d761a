extends Node
## Runs the scenario named on the command line (after "--") and quits with
## its outcome: 0 when every check held.


func _ready() -> void:
	var args := OS.get_cmdline_user_args()
	var name: String = args[0] if args.size() > 0 else ""
	var path := "res://scenarios/%s.gd" % name
	if name.is_empty() or not ResourceLoader.exists(path):
		print("SCENARIO '%s': no such scenario" % name)
		get_tree().quit(2)
		return
	var scenario: Node = load(path).new()
	scenario.scenario_name = name
	add_child(scenario)

extends "res://suite/check.gd"
## The class as the engine's ClassDB sees it equals the class reference
## shipped with the addon: methods with their arguments, return types and
## const qualifier, signals with their arguments, constants with values.

const REFERENCE := "res://addons/vora_ble/doc_classes/VoraBle.xml"


# The reference as {"inherits", "methods", "signals", "constants"}; each
# method or signal is name -> {"args": [[name, type]...], "return", "const"}.
func _read_reference() -> Dictionary:
	var out := {"inherits": "", "methods": {}, "signals": {}, "constants": {}}
	var parser := XMLParser.new()
	if not check(parser.open(REFERENCE) == OK, "the class reference opens"):
		return out
	var member := {}
	while parser.read() == OK:
		if parser.get_node_type() != XMLParser.NODE_ELEMENT:
			continue
		match parser.get_node_name():
			"class":
				out["inherits"] = parser.get_named_attribute_value_safe("inherits")
			"method", "signal":
				member = {"args": [], "return": "void",
					"const": parser.get_named_attribute_value_safe("qualifiers") == "const"}
				out["methods" if parser.get_node_name() == "method" else "signals"][
					parser.get_named_attribute_value("name")] = member
			"return":
				member["return"] = parser.get_named_attribute_value("type")
			"param":
				member["args"].append([parser.get_named_attribute_value("name"),
					parser.get_named_attribute_value("type")])
			"constant":
				out["constants"][parser.get_named_attribute_value("name")] = \
					int(parser.get_named_attribute_value("value"))
	return out


func _type_name(info: Dictionary) -> String:
	return "void" if info["type"] == TYPE_NIL else type_string(info["type"])


func _engine_members(list: Array) -> Dictionary:
	var out := {}
	for info in list:
		var args := []
		for argument in info["args"]:
			args.append([argument["name"], _type_name(argument)])
		out[info["name"]] = {"args": args, "return": _type_name(info["return"]),
			"const": (info["flags"] & METHOD_FLAG_CONST) != 0}
	return out


func _compare(kind: String, reference: Dictionary, engine: Dictionary) -> void:
	var names := reference.keys()
	names.sort()
	var engine_names := engine.keys()
	engine_names.sort()
	expect_eq(engine_names, names, kind + " the engine lists")
	for name in names:
		if engine.has(name):
			var wanted: Dictionary = reference[name]
			if kind == "signals":
				wanted = {"args": wanted["args"], "return": "void", "const": false}
			expect_eq(engine[name], wanted, "%s %s" % [kind, name])


func test_the_engine_sees_the_class_of_the_reference() -> void:
	var reference := _read_reference()
	check(ClassDB.class_exists("VoraBle") and ClassDB.can_instantiate("VoraBle"), "VoraBle can be made")
	expect_eq(String(ClassDB.get_parent_class("VoraBle")), reference["inherits"], "the parent class")
	check(reference["methods"].size() > 0 and reference["signals"].size() > 0, "the reference lists members")
	_compare("methods", reference["methods"], _engine_members(ClassDB.class_get_method_list("VoraBle", true)))
	_compare("signals", reference["signals"], _engine_members(ClassDB.class_get_signal_list("VoraBle", true)))
	var constants := {}
	for name in ClassDB.class_get_integer_constant_list("VoraBle", true):
		constants[name] = ClassDB.class_get_integer_constant("VoraBle", name)
	expect_eq(constants, reference["constants"], "the constants")


func test_the_simulator_is_registered_beside_it() -> void:
	check(ClassDB.class_exists("VoraBleSimulator"), "the simulated flavour registers its simulator")
	expect_eq(String(ClassDB.get_parent_class("VoraBleSimulator")), "RefCounted", "the simulator's parent")

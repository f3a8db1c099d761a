// The engine version whose extension API this binding layer is built
// against; the entry refuses to run in an older engine.
#pragma once

#define GODOT_VERSION_MAJOR 4
#define GODOT_VERSION_MINOR 7
#define GODOT_VERSION_PATCH 0

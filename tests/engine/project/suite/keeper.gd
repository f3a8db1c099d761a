extends RefCounted
## Holds an object in a static variable until the engine quits.

static var kept: Object

// The shared precompiled header needs a target to be built by; this is its only source.

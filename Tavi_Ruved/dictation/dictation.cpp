// Filled in as the dictation engine lands.

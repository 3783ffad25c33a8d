// Entry point: reads the flags and runs the agent in one of its modes.
int main() { return 0; }

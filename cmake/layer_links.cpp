// The entry of a layer's link check: the layer's objects are linked around
// it, with only the layers that the layer uses, and nothing is run.
int main() { return 0; }

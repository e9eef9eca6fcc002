// Entry of the kernels' image on the board: the monitor jumps here; the
// benchmark then calls each kernel by name.
void main(void) {
  for (;;) {
  }
}

/* A program of the tree that needs a library of the tree. */
void greet(void);

int main(void) {
  greet();
  return 0;
}

// Prints the message carried next to it in the one file, then its
// arguments: proof that the data file travelled with the program.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const std::filesystem::path here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  std::ifstream message(here / "share" / "message.txt");
  std::string line;
  if (!std::getline(message, line)) {
    std::cerr << "greet: cannot read " << (here / "share" / "message.txt") << '\n';
    return 1;
  }
  std::cout << line;
  for (int i = 1; i < argc; ++i) std::cout << (i == 1 ? ", " : " ") << argv[i];
  std::cout << '\n';
  return 0;
}

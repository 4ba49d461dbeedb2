// A C++ program: libstdc++ and libgcc_s, an exception thrown and caught.
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char**) {
  try {
    std::vector<std::string> words(static_cast<size_t>(argc), "x");
    throw std::runtime_error("thrown " + std::to_string(words.size()));
  } catch (const std::exception& e) {
    std::cout << "caught " << e.what() << std::endl;
  }
  return 0;
}

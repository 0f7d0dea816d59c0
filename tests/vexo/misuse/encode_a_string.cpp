// Must not compile: std::string is not a type the codec takes. The test
// checks that the error names what it takes, in one sentence.
#include <string>

#include <vexo/codec.hpp>

int main() {
    return static_cast<int>(vexo::encode(std::string("text")).size());
}

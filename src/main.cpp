#include "src/lib.hpp"

int main(int, char**) {
    start_app();
    return 0;
}

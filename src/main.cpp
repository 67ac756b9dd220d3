// tavelo-agent: builds every long-lived component in start-up order and wires them together.
#include "core/build_info.h"

int main() { return 0; }

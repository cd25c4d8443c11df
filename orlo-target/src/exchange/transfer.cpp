#include "orlo/target/exchange/transfer.hpp"

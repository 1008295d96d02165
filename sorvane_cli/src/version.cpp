#include "sorvane_cli/version.hpp"

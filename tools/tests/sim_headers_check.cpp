// Declares each function twice, as the SDK's simulated headers and as the
// library binds it: the compiler rejects any pair that differs.
#include "../sim/include/kovRate.h"
#include "../sim/include/zelupd.h"
#include "bindings/kovrate.h"
#include "bindings/zelupd.h"


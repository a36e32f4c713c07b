// The manager protocol: the public definitions, which managers share.
#pragma once
#include "zelupdm_protocol.h"

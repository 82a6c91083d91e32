// The utility library: debugger and logger, utilities, XML reader, JSON writer.
#pragma once

#include "kel/kel_debugger.h"
#include "kel/kel_json.h"
#include "kel/kel_utils.h"
#include "kel/kel_xml.h"

#pragma once

// Strings, lists and text streams: everything a program needs to build and print text.

#include "platform/string16.h"
#include "platform/string8.h"
#include "platform/text_output.h"
#include "platform/vector.h"

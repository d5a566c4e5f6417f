// Marks what the Sequon library exports; everything else stays inside it.
#pragma once

#define SEQUON_API __attribute__((visibility("default")))

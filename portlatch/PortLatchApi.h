// Marks what the PortLatch library exports; everything else stays inside it.
#pragma once

#define PORTLATCH_API __attribute__((visibility("default")))

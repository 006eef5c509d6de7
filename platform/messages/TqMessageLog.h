// The log of the message and session layer ("ZrMessages"): faults of message
// addressing, decoding errors and session events. Opened on first use, never
// closed, so that it can be written from any thread until the process ends.
#pragma once

class EvDebug;

EvDebug& TqMessageLog();

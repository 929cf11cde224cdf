// Texts of the user interface's message table by id.
#pragma once

// The live text of a message id; "" for an id out of range.
const char* message_text(int id);

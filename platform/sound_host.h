// The board's sound card, which the program opens through libasound as card 0
// ("hw:0,0", "hw:0,1", "plughw:0,0", the "hw:0" mixer).
#pragma once

#include <string>

// Whether the sound code may open card 0: the board's card is there and
// answers as such. Otherwise why is filled and nothing may be opened.
bool sound_host_card_ready(std::string& why);

// This firmware's model and build numbers (start-up banner, the MP4
// compressor name, the remote version query).
#pragma once

constexpr int kFirmwareModel = 7206;
constexpr int kFirmwareBuild = 1677;

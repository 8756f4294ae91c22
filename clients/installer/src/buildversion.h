#pragma once
// Version of this build of the client installer.

constexpr char BuildVersion[] = "4.5.18332";
constexpr char BuildNumber[] = "18332";
constexpr char BuildDate[] = "2020-03-13";

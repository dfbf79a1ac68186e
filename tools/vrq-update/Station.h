/*
    vrq-update --all and --station: every attached controller updated at the
    same time, each by a process of its own (this program again, with
    --device usb:PORT --json), so that each has its own engine, device
    monitor and update lock, and no failure of one touches another.  The
    station gathers one result per controller: a live line each on a
    terminal, plain lines otherwise, or JSON Lines with a summary at the end.

    With --station it goes on: every controller plugged in later is handled
    as it arrives, until a quit signal (the first stops taking controllers
    and lets the running updates finish, the second stops them) or --max.
*/
#pragma once

#include "UpdateCommand.h"

#include <string>

namespace vrqupdate
{
    struct StationSetup
    {
        /** The update file's checked bytes and the signature they were
            checked with (-1: none), sealed in memory: each controller's
            process is handed these descriptors, never a path, so that every
            controller gets exactly the bytes that were checked and
            announced. */
        int fileFd = -1;
        int signatureFd = -1;
        int fileVersion = 0; ///< its version (123 for 1.23)
        bool force = false;
        bool yes = false;
        bool json = false;
        bool keepWaiting = false; ///< --station
        int max = 0;              ///< --max: end after this many controllers (0: no limit)
    };

    /** How the station counts a controller whose process ended with this
        JSON result and exit status: the result on its line (complete,
        up-to-date, failed, busy, no-access) and the exit status that stands
        for it (0, 1, 5, 6). */
    struct StationCount
    {
        std::string result;
        int exitStatus = exitFailed;
    };

    StationCount countedAs (const std::string& result, int exitCode);

    /** The summary line of --json for a run that ended before the station
        took any controller (a usage error, a refused file): --all and
        --station with --json always end with their summary. */
    std::string stationSummaryBeforeAnyController (int exitStatus);

    /** Runs the station on the message thread; returns the exit status:
        0 when every controller is complete or up to date, else the lowest
        failing status of the single command (1 failed, 5 busy, 6 no access;
        4 when --all finds no controller at all). */
    int runStation (const StationSetup& setup, Environment& env);
}

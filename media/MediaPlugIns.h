// The plug-in points through which the engine hands media/ the parts that build on it: the
// two-way-audio objects (talk/) and the hardware path (hwdecode/). The engine installs both when
// the library is loaded (engine/PlayerRegistry.cpp); a test that needs one installs it itself.
//
// Contract: installing and reading are atomic and may happen on any thread; an object that is
// in use keeps working after another is installed (the caller holds what it was handed). What
// is installed is not owned and must outlive its installation. Each Install answers the object
// installed before, so a test can put it back.
#pragma once

class ITalkFactory;
class IHardwareVideo;

ITalkFactory* InstallTalkFactory(ITalkFactory* factory);
// Null when none is installed.
ITalkFactory* InstalledTalkFactory();

IHardwareVideo* InstallHardwareVideo(IHardwareVideo* hardware);
// Null when none is installed.
IHardwareVideo* InstalledHardwareVideo();

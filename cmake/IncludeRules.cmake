# The include layering rules that the build checks (cmake/CheckIncludes.cmake reads them): one
# include_rule("<globs>" "<forbidden include regex>" "<message>") a rule; globs are relative to
# the source folder and cover subfolders too, the regex is matched against the name between the
# quotes or angle brackets of each "#include" line of the files (a name with "." or ".." parts
# also as it resolves from the source folder and from the file's folder).

# The recording list panel knows the main window only as its IListPanelHost.
include_rule("app/CNVRListDlg.h;app/CNVRListDlg.cpp" "(^|/)CBrevantoDlg\\.h$"
             "the list panel reaches the main window through IListPanelHost (app/IListPanelHost.h)")

# talk/ and hwdecode/ build on media/; media/ reaches them only through the interfaces that the
# engine plugs in (media/ITalkFactory.h, media/IHardwareVideo.h, media/MediaPlugIns.h).
include_rule("media/*.h;media/*.cpp" "^(talk|hwdecode)/"
             "media/ does not reach the two-way audio or the hardware decoders")
include_rule("base/*.h;base/*.cpp;platform/*.h;platform/*.cpp" "^(talk|hwdecode)/"
             "base/ and platform/ sit below the two-way audio and the hardware decoders")

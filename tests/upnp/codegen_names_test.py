#!/usr/bin/env python3
"""The generated UPnP wrappers: operation names built from wire names (the awkward ones included), the number of
actions each service type has, and the names as they stand in the generated header."""
import os
import sys
import unittest

SOURCE = os.environ.get("KESTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("KESTREL_BUILD_DIR", os.path.join(SOURCE, "build"))
CODEGEN = os.path.join(SOURCE, "src", "ResourceExplorer", "UPNP", "codegen")
sys.path.insert(0, CODEGEN)
import generate  # noqa: E402

SERVICES, ACTIONS, DEVICES, ACCESSORS = generate.read_table(os.path.join(CODEGEN, "upnp_services.tsv"))


def name_of(cls, action):
    for a, ins, outs in ACTIONS["SoapActions" + cls]:
        if a == action:
            return generate.operation_name(a, ins, outs)
    raise KeyError(f"{cls} has no action {action}")


class Names(unittest.TestCase):
    CASES = [
        ("Dimming1", "StepUp", "StepUp"),
        ("WANIPConnection1", "RequestConnection", "RequestConnection"),
        ("RenderingControl1", "GetVolume", "GetVolumeWithInstanceID:Channel:OutCurrentVolume:"),
        ("RenderingControl1", "GetVolumeDB", "GetVolumeDBWithInstanceID:Channel:OutCurrentVolume:"),
        ("AVTransport1", "Play", "PlayWithInstanceID:Speed:"),
        ("ConnectionManager1", "GetProtocolInfo", "GetProtocolInfoWithOutSource:OutSink:"),
        ("Dimming1", "SetLoadLevelTarget", "SetLoadLevelTargetWithnewLoadlevelTarget:"),
        ("Dimming1", "StartRampToLevel", "StartRampToLevelWithnewLoadLevelTarget:newRampTime:"),
        ("Dimming1", "GetLoadLevelTarget", "GetLoadLevelTargetWithOutGetLoadlevelTarget:"),
        ("DeviceProtection1", "SendSetupMessage", "SendSetupMessageWithProtocolType:InMessage:OutOutMessage:"),
        ("WANIPv6FirewallControl1", "GetOutboundPinholeTimeout",
         "GetOutboundPinholeTimeoutWithRemoteHost:RemotePort:InternalClient:InternalPort:Protocol:"
         "OutOutboundPinholeTimeout:"),
        ("AVTransport1", "GetMediaInfo",
         "GetMediaInfoWithInstanceID:OutNrTracks:OutMediaDuration:OutCurrentURI:OutCurrentURIMetaData:OutNextURI:"
         "OutNextURIMetaData:OutPlayMedium:OutRecordMedium:OutWriteStatus:"),
        ("WANIPConnection1", "AddPortMapping",
         "AddPortMappingWithNewRemoteHost:NewExternalPort:NewProtocol:NewInternalPort:NewInternalClient:NewEnabled:"
         "NewPortMappingDescription:NewLeaseDuration:"),
        ("WANIPConnection1", "GetGenericPortMappingEntry",
         "GetGenericPortMappingEntryWithNewPortMappingIndex:OutNewRemoteHost:OutNewExternalPort:OutNewProtocol:"
         "OutNewInternalPort:OutNewInternalClient:OutNewEnabled:OutNewPortMappingDescription:OutNewLeaseDuration:"),
        ("InputConfig1", "StopInputsession", "StopInputsessionWithSessionID:"),
        ("ContentDirectory1", "Browse",
         "BrowseWithObjectID:BrowseFlag:Filter:StartingIndex:RequestedCount:SortCriteria:OutResult:"
         "OutNumberReturned:OutTotalMatches:OutUpdateID:"),
    ]

    def test_operation_names(self):
        for cls, action, want in self.CASES:
            with self.subTest(action=action):
                self.assertEqual(name_of(cls, action), want)

    def test_generated_header_names_them(self):
        header = os.path.join(BUILD, "generated", "ResourceExplorer", "UPNP", "SoapActions.h")
        if not os.path.exists(header):
            self.skipTest("not built: " + header)
        text = open(header, encoding="utf-8").read()
        for cls, action, want in self.CASES:
            with self.subTest(action=action):
                self.assertIn(f"// {want}\n", text)
                self.assertIn(f" {want.split(':')[0]}(", text)

    def test_action_counts(self):
        counts = {
            "AVTransport1": 17, "RenderingControl1": 35, "ConnectionManager1": 5, "WANIPConnection1": 18,
            "WANIPConnection2": 21, "WANPPPConnection1": 25, "WANCommonInterfaceConfig1": 10,
            "WANCableLinkConfig1": 10, "WANDSLLinkConfig1": 10, "WANPOTSLinkConfig1": 9, "WANEthernetLinkConfig1": 1,
            "WANIPv6FirewallControl1": 7, "Layer3Forwarding1": 2, "LANHostConfigManagement1": 19, "SwitchPower1": 3,
            "Dimming1": 21, "DigitalSecurityCameraSettings1": 15, "DigitalSecurityCameraStillImage1": 13,
            "DigitalSecurityCameraMotionImage1": 17, "CallManagement1": 21, "Messaging1": 18,
            "MediaManagement1": 5, "InputConfig1": 8, "DeviceProtection1": 13, "ConfigurationManagement1": 16,
        }
        for cls, n in counts.items():
            with self.subTest(cls=cls):
                self.assertEqual(len(ACTIONS["SoapActions" + cls]), n)
        self.assertEqual(set(ACTIONS) - {"SoapActions" + c for c in counts}, {"SoapActionsContentDirectory1"})
        factory = {s["urn"].rsplit(":", 2)[1] + s["urn"].rsplit(":", 1)[1] for s in SERVICES if s["factory"]}
        self.assertEqual(factory, {"AVTransport1", "ConnectionManager1", "ContentDirectory1", "RenderingControl1",
                                   "SwitchPower1", "Dimming1", "WANIPConnection1", "WANPPPConnection1"})


if __name__ == "__main__":
    unittest.main()

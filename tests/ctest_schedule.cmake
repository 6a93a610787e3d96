# How CTest runs the tests side by side (read by CTest after the tests are
# known; see fwl_test_schedule() in cmake/test_targets.cmake).
#
# Nearly every end-to-end and window test spends its time waiting on the
# simulated node's paced line, on time-outs and on the window's timers, not on
# the CPU (the whole suite takes under a minute of CPU), so scripts/test.sh
# runs many at once (ctest -j16, also on two cores). What keeps that reliable:
#
# - COST: the seconds a test takes (two cores). CTest starts the most costly
#   first, so a fresh build's first run does not end waiting on its longest
#   tests (later runs use CTest's own record of the times).
# - The tests that keep the CPU busy for a while (the transcript runs start 22
#   scenarios at once; the stateful test computes) start only after the
#   connect tests over the pseudo-terminal have ended (DEPENDS orders, it does
#   not make a test depend on another's result): the connect tests' rate
#   probing and time-outs are what suffers first when the CPU is short. The
#   two that compute most (fast_transcripts, the stateful test) never run
#   beside each other.
# - The help examples run fwloader-cli over UDP with the default local port
#   49153: no two runs of that test at once.
# A name that is not a test of this build (the window's tests in a build
# without it) is ignored by CTest.

set(fwl_test_costs
  GuiGlanceTest.EachCpuRowSaysWhatItNeedsAndWhatTheLastJobDid 68
  GuiSimTest.ConnectFlashAndResetTheSimulatedNodeThroughTheWindow 56
  schemas 56
  CliInterrupted.RunningTheSameCommandAgainFinishesTheFlash 50
  GuiSimTest.ConnectOverTheGatewayAtTheAddressTypedIntoTheOctets 49
  GuiGlanceTest.WhileAJobRunsTheRefusedCommandsAreDimmedAndStopSaysWhatItDoes 46
  Links/CliFlashTwoCpus.FlashedThenSkippedAndReset/Udp 45
  GuiGlanceTest.APortLostMidFlashShowsItsCauseOnTheBarTheRowTheStatusAndTheSavedLog 41
  CliHelpExamples.EveryExampleRunsAgainstTheSimulatedNode 39
  Links/CliFlashTwoCpus.FlashedThenSkippedAndReset/Serial 39
  golden_transcripts 38
  CliConnect.VariantsRatesSettingsAndADeadTarget 34
  CliConnectAttempts.ALaterAttemptConnectsAndFlashes 33
  fast_transcripts 32
  CliFlashTest.EraseExtendedBootUpdateFaultsAndRefusals 32
  CliLine.NodesAtOnceOneFailingOneSilentOneMissing 26
  Links/CliThreeCpuNode.WholeLogAndResultDocument/Udp 25
  CliLine.VerifyGivesThreeVerdictsAndWritesNothing 25
  Links/CliThreeCpuNode.WholeLogAndResultDocument/Serial 25
  Links/ThreeCpuNode.ConnectsEveryCpuAndFillsTheTable/Udp 25
  Links/ThreeCpuNode.ConnectsEveryCpuAndFillsTheTable/Serial 25
  GuiNodeGoneTest.AResetThatCannotReachTheNodeEndsAtOnceAndSaysSo 24
  GuiNodeGoneTest.ExitDoesNotOfferAResetOverALostPort 24
  Variants/SwitchVariants.FirstCpuRunningItsApplicationConnects/UdpVariant2 19
  CliLine.CtrlCStopsEveryNode 17
  CliLine.LiveLinesOnATerminalAndABusyPortFailsAlone 16
  CliLostLink.NodeVanishingMidFlashEndsTheRunWithExitOne 15
  CliConnect.CtrlCDuringTheScanStopsIt 12
  CliConnectAttempts.ASilentNodeUsesEveryAttemptAndCtrlCStopsThem 12
  Variants/SwitchVariants.FirstCpuRunningItsApplicationConnects/SerialVariant3 11
  Variants/SwitchVariants.FirstCpuRunningItsApplicationConnects/SerialVariant2 10
  Variants/SwitchVariants.FirstCpuRunningItsApplicationConnects/SerialVariant1 10
  Variants/SwitchVariants.FirstCpuRunningItsApplicationConnects/UdpVariant1 9
  Variants/SwitchVariants.FirstCpuRunningItsApplicationConnects/UdpVariant0 9
  Variants/SwitchVariants.FirstCpuRunningItsApplicationConnects/SerialVariant0 9
  ConnectSimSerial.BlockModeFailingAt38400PassesAt19200 6
  ConnectSimSerial.LoaderAnsweringOnlyAt19200 6
  Stateful.RandomSequencesKeepEveryPromise 6
  FlashMachinesSimTest.UdpBufferModeFlashesTwoCpusThenSkipsThem 6
  Links/FlashSimTest.SwitchFunctionRequestCrcAndBlock/SerialVariant2 6
  CliConnect.SecondCtrlCEndsTheRunAtOnce 5
  Links/FlashSimTest.SwitchFunctionRequestCrcAndBlock/UdpVariant1 5
  Links/FlashSimTest.SwitchFunctionRequestCrcAndBlock/UdpVariant0 5
  ConnectSimSerial.DeadTargetCannotBeConnected 3
  FlashMachinesSimTest.BootloaderUpdateOverThePtyChecksTheRevision 3
  GuiTest.RapidLinkChoicesWhileIdleEndInTheLastChoice 3)
while(fwl_test_costs)
  list(POP_FRONT fwl_test_costs fwl_name fwl_cost)
  set_tests_properties(${fwl_name} PROPERTIES COST ${fwl_cost})
endwhile()

# The connect tests over the pseudo-terminal.
set(fwl_serial_connect_tests
  CliConnect.VariantsRatesSettingsAndADeadTarget
  CliConnect.CtrlCDuringTheScanStopsIt
  CliConnect.SecondCtrlCEndsTheRunAtOnce
  CliConnectAttempts.ALaterAttemptConnectsAndFlashes
  CliConnectAttempts.ASilentNodeUsesEveryAttemptAndCtrlCStopsThem
  Links/ThreeCpuNode.ConnectsEveryCpuAndFillsTheTable/Serial
  Variants/SwitchVariants.FirstCpuRunningItsApplicationConnects/SerialVariant0
  Variants/SwitchVariants.FirstCpuRunningItsApplicationConnects/SerialVariant1
  Variants/SwitchVariants.FirstCpuRunningItsApplicationConnects/SerialVariant2
  Variants/SwitchVariants.FirstCpuRunningItsApplicationConnects/SerialVariant3
  ConnectSimSerial.LoaderAnsweringOnlyAt19200
  ConnectSimSerial.BlockModeFailingAt38400PassesAt19200
  ConnectSimSerial.DeadTargetCannotBeConnected)
set_tests_properties(golden_transcripts fast_transcripts Stateful.RandomSequencesKeepEveryPromise
  PROPERTIES DEPENDS "${fwl_serial_connect_tests}")
set_tests_properties(fast_transcripts Stateful.RandomSequencesKeepEveryPromise PROPERTIES RESOURCE_LOCK cpu_heavy)

set_tests_properties(CliHelpExamples.EveryExampleRunsAgainstTheSimulatedNode PROPERTIES RESOURCE_LOCK udp_local_port_49153)

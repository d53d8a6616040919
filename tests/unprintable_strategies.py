"""Strategies whose errors and log lines the terminal cannot take as they are: an exception whose
text cannot be made, lone surrogates in a message or a log line, a parameter list naming what the
class lacks. The single run's and the sweep's tests both run them by name."""

from orvan_ctastrategy.qmr import CtaTemplate


class TextRaises(Exception):
    def __str__(self):
        raise RuntimeError("no text for this one")


class Base(CtaTemplate):
    author = "tests"
    vol: int = 1
    parameters = ["vol"]
    variables = []

    def on_init(self):
        pass

    def on_start(self):
        self.trading = True


class MessageCannotPrint(Base):
    def on_tick(self, tick):
        raise TextRaises()


class MessageWithSurrogate(Base):
    def on_tick(self, tick):
        raise ValueError("bad \udcff and \ud800 text")


class LogLineWithSurrogate(Base):
    def on_tick(self, tick):
        self.write_log("odd \udcff and \ud800 log line")


class LogsThenRaises(Base):
    def on_tick(self, tick):
        self.write_log("odd \udcff log line")
        raise ValueError("bad \ud800 text")


class MissingParameter(Base):
    parameters = ["vol", "nope"]

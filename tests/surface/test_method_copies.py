"""The methods copy and pickle as Python functions do: by reference, under their qualified name."""

import copy
import pickle

import pytest
from surface_expectations import METHOD_NAMES


@pytest.fixture(params=["wq_minute_ib", "wq_minute_ib_twin"])
def strategy_class(request):
    return __import__(request.param).WQibMinute


@pytest.mark.parametrize("name", METHOD_NAMES)
def test_copies_of_a_method_are_the_method(strategy_class, name):
    method = vars(strategy_class)[name]
    assert copy.copy(method) is method
    assert copy.deepcopy(method) is method
    assert copy.deepcopy({"callbacks": [method]})["callbacks"][0] is method


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", METHOD_NAMES)
def test_a_pickled_method_loads_as_the_same_method(strategy_class, name, protocol):
    method = vars(strategy_class)[name]
    data = pickle.dumps(method, protocol)
    assert pickle.loads(data) is method
    assert strategy_class.__module__.encode() in data and name.encode() in data


def test_a_method_that_is_not_where_its_name_says_fails_to_pickle_alike(strategy_class):
    method = vars(strategy_class)["on_bar"]
    try:
        method.__qualname__ = "WQibMinute.moved_away"
        with pytest.raises(pickle.PicklingError, match="attribute lookup WQibMinute.moved_away on .* failed"):
            pickle.dumps(method)
    finally:
        method.__qualname__ = "WQibMinute.on_bar"

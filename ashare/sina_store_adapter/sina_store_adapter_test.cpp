#include "ashare/sina_store_adapter/sina_store_adapter.hpp"

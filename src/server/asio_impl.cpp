// The compiled parts of Asio and Beast, built once for the whole server (the other server
// sources include only their declarations).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

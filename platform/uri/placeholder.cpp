// filled in by the facility
